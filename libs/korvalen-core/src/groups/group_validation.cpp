#include "korvalen/groups/group_validation.h"

#include <set>
#include <string_view>
#include <utility>

#include "korvalen/groups/source_nodes.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"

namespace korvalen::groups {

namespace {

using store::Group;

constexpr text::Bilingual kTooManyGroups{"At most 32 custom groups", "自定义组最多 32 个"};
constexpr text::Bilingual kBadIdentity{"Invalid or duplicate group identity/name",
                                       "组名无效或重复"};
constexpr text::Bilingual kSelectionTooLarge{"Group selection too large", "成员选择过大"};
constexpr text::Bilingual kNeedDistinctNodes{"Select distinct concrete nodes",
                                             "请选择不重复的具体节点"};
constexpr text::Bilingual kFilterRequired{"Name filter is required", "请输入名称过滤条件"};
constexpr text::Bilingual kInvalidTestUrl{"Invalid test URL", "测试地址无效"};
constexpr text::Bilingual kUrlTestRange{
    "URL-test requires HTTP(S), interval 30..86400s, tolerance 1..65535ms",
    "自动测试参数超出双内核共同范围"};

// Decodes the character at `i` and moves past it; a malformed byte counts as one character of
// its own, so no input can stall the walk.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0x80 || lead < 0xC0 || i + length > text.size() ||
      !text::is_valid_utf8(text.substr(i, length))) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  char32_t c = lead & (0xFFu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  i += length;
  return c;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Names travel into both engines' configurations and into rule targets, where a comma splits a
// rule line and control characters break the YAML and the UI.
bool is_acceptable_name(std::string_view name) {
  if (name.empty() || text::trim_unicode(name).size() != name.size()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_char(name, i);
    if (c == ',' || is_control(c)) return false;
    ++count;
  }
  return count <= kMaxGroupNameChars && !is_builtin_policy_name(name);
}

bool has_repeated_member(const std::vector<std::string>& members) {
  std::set<std::string_view> seen;
  for (const std::string& member : members) {
    if (!seen.insert(member).second) return true;
  }
  return false;
}

// The probe settings must be ones that mihomo and sing-box both accept with the same meaning.
Result<void, std::string> check_url_test(const Group& group) {
  auto parsed = url::parse_url(group.url);
  // The URL parser leaves file URLs out, though they are URLs: they get the message of every
  // other URL that is not HTTP(S).
  if (!parsed && parsed.error().message == "unsupported scheme") {
    return unexpected(text::pick(kUrlTestRange));
  }
  if (!parsed) return unexpected(text::pick(kInvalidTestUrl));
  const bool sound = (parsed->scheme == "http" || parsed->scheme == "https") &&
                     parsed->host.has_value() && !parsed->host->empty() &&
                     parsed->username.empty() && parsed->password.empty() &&
                     !parsed->fragment.has_value() && group.url.size() <= kMaxTestUrlBytes &&
                     group.interval >= kMinTestIntervalSecs &&
                     group.interval <= kMaxTestIntervalSecs && group.tolerance != 0;
  if (!sound) return unexpected(text::pick(kUrlTestRange));
  return {};
}

}  // namespace

Result<void, std::string> validate_custom_groups(const std::vector<Group>& groups) {
  if (groups.size() > kMaxCustomGroups) return unexpected(text::pick(kTooManyGroups));

  std::set<std::string_view> ids;
  std::set<std::pair<std::string_view, std::string_view>> profile_names;
  for (const Group& group : groups) {
    const bool identity_ok = !group.id.empty() && group.id.size() <= kMaxGroupIdBytes &&
                             ids.insert(group.id).second && !group.profile_id.empty() &&
                             is_acceptable_name(group.name) &&
                             profile_names.emplace(group.profile_id, group.name).second;
    if (!identity_ok) return unexpected(text::pick(kBadIdentity));

    if (group.members.size() > kMaxGroupMembers || group.filter.size() > kMaxGroupFilterBytes) {
      return unexpected(text::pick(kSelectionTooLarge));
    }

    if (group.membership == store::GroupMembership::Explicit) {
      if (group.members.empty() || has_repeated_member(group.members)) {
        return unexpected(text::pick(kNeedDistinctNodes));
      }
    } else if (text::trim_unicode(group.filter).empty()) {
      return unexpected(text::pick(kFilterRequired));
    }

    if (group.kind == store::GroupKind::UrlTest) KV_TRY_VOID(check_url_test(group));
  }
  return {};
}

}  // namespace korvalen::groups
