// The package commands through the real dispatcher with the core stopped: export, preview and
// import end to end, the refusals of bad files, and the staleness rules of the pending package.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../engine/engine_test_support.h"
#include "../updates/updates_test_support.h"
#include "commands/packages/package_commands.h"
#include "packages/package_file.h"
#include "packages/pending_package.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::call_draining;
using testing::quoted;

// The times 42 and 43 differ on purpose: an export keeps last_updated but drops the last_update
// outcome, and equal numbers would blur which one survived.
store::Profile profile(std::string id, std::string name) {
  store::Profile made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.content = testing::kTestProfile;
  made.last_updated = 42;
  made.last_update = store::UpdateOutcome{true, std::nullopt, std::nullopt, 43};
  return made;
}

// A store with one of each kind of item a package carries, bound together: p1 uses override o1 and
// is the active profile. The old error and the update time 99 are runtime state that an export
// must strip, so they have to be set here.
store::StoreSchema exporting_store() {
  store::StoreSchema store = store::default_store();
  store.profiles = {profile("p1", "One"), profile("p2", "Two")};
  store::OverrideDef merge;
  merge.id = "o1";
  merge.name = "Merge";
  merge.kind = store::OverrideKind::Merge;
  merge.enabled = true;
  merge.content = "mode: rule\n";
  merge.last_error = "old";
  store.overrides = {merge};
  store.profiles[0].override_ids = {"o1"};
  store.active_profile = "p1";
  store.process_rules = {{"r1", "app.bin", "Proxy"}};
  store::RuleSet rule_set;
  rule_set.id = "s1";
  rule_set.name = "Ads";
  rule_set.url = "https://127.0.0.1/ads.txt";
  rule_set.target = "REJECT";
  rule_set.enabled = true;
  rule_set.interval_secs = 3600;
  rule_set.payload = {"ads.example"};
  rule_set.updated_at = 99;
  store.rule_sets = {rule_set};
  return store;
}

// Every test starts from the exporting store and its own directory. Members are built in
// declaration order, and both the dispatcher and the file path read app_, so app_ must stay first.
class PackageCommandsTest : public ::testing::Test {
 protected:
  PackageCommandsTest() : app_(exporting_store()) { register_package_commands(dispatcher_); }

  // Sets the answer of the next file dialog, then runs the command. The choice stays in force for
  // later calls until it is replaced or reset.
  CommandReply with_file(const fs::path& chosen, const char* command) {
    app_.shell.chosen_file = chosen;
    return call_draining(dispatcher_, command);
  }
  // Copies the id out while the slot is locked; the guard is gone on return, so a command may
  // follow at once.
  std::optional<std::string> pending_id() {
    const auto slot = app_.state().package_slot.lock();
    if (!slot->pending) return std::nullopt;
    return slot->pending->id;
  }

  testing::UpdatesApp app_;
  CommandDispatcher dispatcher_{*app_.app};
  fs::path file_ = app_.dir.path() / "package.json";
};

TEST_F(PackageCommandsTest, ExportPreviewAndImportRoundTrip) {
  // No chosen file stands for a dialog the user cancelled: the export answers false rather than an
  // error, and writes nothing.
  app_.shell.chosen_file.reset();
  EXPECT_EQ(call_draining(dispatcher_, "export_config_package").json, "false");
  ASSERT_EQ(app_.shell.file_dialogs.size(), 1u);
  EXPECT_EQ(app_.shell.file_dialogs[0].mode, FileDialogMode::Save);
  EXPECT_EQ(app_.shell.file_dialogs[0].suggested_name, "korvalen-config-package.json");
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_EQ(with_file(file_, "export_config_package").json, "true");
  // Reading the file back through the package reader shows that an export is accepted by the same
  // rules as an import.
  const auto written = render::read_config_package(testing::read_text(file_));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->package_version, 2u);
  EXPECT_EQ(written->payload.profiles[0].last_update, std::nullopt) << "runtime state stripped";
  EXPECT_EQ(written->payload.profiles[0].last_updated, 42u);
  EXPECT_EQ(written->payload.overrides[0].last_error, std::nullopt);
  EXPECT_EQ(written->payload.rule_sets[0].updated_at, 0u);
  EXPECT_EQ(written->payload.rule_sets[0].payload, std::vector<std::string>{"ads.example"});
  EXPECT_EQ(testing::read_text(file_).back(), '}') << "no line feed after the closing brace";

  // A second installation with a profile of its own.
  testing::UpdatesApp other(store::default_store());
  {
    // The profile has its own id but shares the name "One" with p1, so the report counts one item
    // of the same name and still no replaced profile.
    auto live = other.state().store.lock();
    live->handle.store.profiles = {profile("mine", "One")};
    live->handle.store.active_profile = "mine";
  }
  CommandDispatcher other_dispatcher(*other.app);
  register_package_commands(other_dispatcher);
  // Leaves a failure mark on a profile the package does not contain; the import must clear it as
  // well.
  record_auto_update_failure("mine", 0);
  other.shell.chosen_file = file_;
  const CommandReply previewed = call_draining(other_dispatcher, "preview_config_package");
  ASSERT_TRUE(previewed.ok) << previewed.json;
  const auto answer = nlohmann::ordered_json::parse(previewed.json);
  EXPECT_EQ(answer["id"].get<std::string>().size(), 36u);
  // Items are matched by id: neither p1 nor p2 exists here, so both are added, and with "mine" the
  // merged store holds 1 + 2 = 3 profiles. Comparing the dumped text also fixes the order of the
  // keys.
  EXPECT_EQ(answer["report"].dump(),
            R"({"added_profiles":2,"replaced_profiles":0,"added_overrides":1,)"
            R"("replaced_overrides":0,"selects_profile":true,"added_process_rules":1,)"
            R"("replaced_process_rules":0,"added_rule_sets":1,"replaced_rule_sets":0,)"
            R"("policy_conflicts":0,"same_name_items":1,"unverified_targets":0})");
  const std::string id = answer["id"];
  const std::string arguments = nlohmann::json{{"id", id}}.dump();
  ASSERT_EQ(call(other_dispatcher, "import_config_package", arguments).json, "null");
  const store::StoreSchema merged = other.live();
  ASSERT_EQ(merged.profiles.size(), 3u);
  EXPECT_EQ(merged.profiles[0].id, "mine") << "kept items first, package items after";
  EXPECT_EQ(merged.active_profile, "p1");
  // The package carries 0 for this time, so a large value can only have been set during the
  // import.
  EXPECT_GT(merged.rule_sets[0].updated_at, 1'600'000'000u) << "fresh as of the import";
  EXPECT_EQ(other.on_disk(), merged);
  EXPECT_TRUE(copy_auto_update_marks().empty());
  // Comparing the whole list also proves that the event was sent exactly once.
  EXPECT_EQ(other.events("profile://updated"), std::vector<std::string>{quoted("")});
  EXPECT_EQ(other.events("profile://switched"), std::vector<std::string>{quoted("p1")});
  EXPECT_EQ(other.state().package_slot.lock()->import_generation, 1u);
  EXPECT_EQ(call(other_dispatcher, "import_config_package", arguments).json,
            quoted("pkg.errorStale"))
      << "a preview is used up by its import";
}

// A good package is previewed first, so every refusal below can show that it leaves that pending
// record, the live store and the disk alone.
TEST_F(PackageCommandsTest, BadFilesAreRefusedWithTheirCodeAndChangeNothing) {
  ASSERT_EQ(with_file(file_, "export_config_package").json, "true");
  const std::string good = testing::read_text(file_);
  ASSERT_TRUE(with_file(file_, "preview_config_package").ok);
  const std::optional<std::string> pending = pending_id();
  ASSERT_TRUE(pending);
  const store::StoreSchema before = app_.live();

  const fs::path fifo = app_.dir.path() / "fifo.json";
  // Opening a FIFO to read normally blocks until a writer appears, and there is none here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = app_.dir.path() / "huge.json";
  testing::write_file(huge, "");
  fs::resize_file(huge, 100 * 1024 * 1024);  // sparse
  // Edits a copy of the good text at the first match. The pattern must occur with exactly this
  // spacing: otherwise find returns npos and replace throws std::out_of_range.
  const auto replaced = [&good](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The package has no override o9, so the text is well formed and only the check of bindings can
  // refuse it.
  nlohmann::ordered_json edited = nlohmann::ordered_json::parse(good);
  edited["payload"]["profiles"][0]["override_ids"] = {"o9"};
  const std::string rebound = edited.dump(2);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: use `path` as it is
    fs::path path;
    std::string code;
  };
  // The codes separate the stages of checking. A count of 4294967296 is one more than 32 unsigned
  // bits can hold and -1 is below zero, so both are format errors; an interval of 60 reads well
  // but breaks the policy bounds.
  const std::vector<Case> cases = {
      {"a FIFO", std::nullopt, fifo, "pkg.errorRead"},
      {"a directory", std::nullopt, app_.dir.path(), "pkg.errorRead"},
      {"a missing file", std::nullopt, app_.dir.path() / "none.json", "pkg.errorRead"},
      {"100 MB", std::nullopt, huge, "pkg.errorSize"},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, {}, "pkg.errorFormat"},
      {"a repeated key", replaced("\"schema_version\": 2", "\"schema_version\": 2,\n  "
                                                           "\"schema_version\": 2"),
       {}, "pkg.errorFormat"},
      {"text after the object", good + " {}", {}, "pkg.errorFormat"},
      {"an empty file", "", {}, "pkg.errorFormat"},
      {"a newer package version", replaced("\"package_version\": 2", "\"package_version\": 3"),
       {}, "pkg.errorVersion"},
      {"version 1 with rule sets", replaced("\"package_version\": 2", "\"package_version\": 1"),
       {}, "pkg.errorVersion"},
      {"a newer schema", replaced("\"schema_version\": 2", "\"schema_version\": 3"), {},
       "pkg.errorSchema"},
      {"a tampered count beyond its range",
       replaced("\"update_interval_min\": 0", "\"update_interval_min\": 4294967296"), {},
       "pkg.errorFormat"},
      {"a negative count", replaced("\"interval_secs\": 3600", "\"interval_secs\": -1"), {},
       "pkg.errorFormat"},
      {"an interval out of bounds", replaced("\"interval_secs\": 3600", "\"interval_secs\": 60"),
       {}, "pkg.errorPolicies"},
      {"a binding to a missing override", rebound, {}, "pkg.errorBindings"},
  };
  const fs::path bad = app_.dir.path() / "bad.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path chosen = c.path;
    if (c.bytes) {
      testing::write_file(bad, *c.bytes);
      chosen = bad;
    }
    EXPECT_EQ(with_file(chosen, "preview_config_package").json, quoted(c.code));
    EXPECT_EQ(pending_id(), pending) << "a failed preview keeps the pending package";
  }
  EXPECT_EQ(app_.live(), before);
  // Setting up the app does not write store.json, so the missing file shows that no command saved
  // the store.
  EXPECT_FALSE(fs::exists(app_.dir.path() / "store.json")) << "nothing was saved";

  // A wrong id is refused by the import but accepted quietly by the cancel; neither touches the
  // pending record.
  EXPECT_EQ(call(dispatcher_, "import_config_package", R"({"id":"other"})").json,
            quoted("pkg.errorStale"));
  EXPECT_EQ(call(dispatcher_, "cancel_config_package", R"({"id":"other"})").json, "null");
  EXPECT_EQ(pending_id(), pending) << "another id leaves the pending package";
  // Changes the live store in memory after the preview, so the report the user saw no longer
  // describes what an import would do.
  app_.state().store.lock()->handle.store.engine.mixed_port = 7001;
  EXPECT_EQ(call(dispatcher_, "import_config_package", nlohmann::json{{"id", *pending}}.dump()).json,
            quoted("pkg.errorStale"))
      << "the store changed since the preview";
  // With the right id the record is taken before the import is refused, so a new preview is needed
  // to try again.
  EXPECT_EQ(pending_id(), std::nullopt) << "used up all the same";
  EXPECT_FALSE(fs::exists(app_.dir.path() / "store.json"));
}

TEST_F(PackageCommandsTest, TheSizeLimitIsExactAndAPreviewInTheSameStoreReplaces) {
  ASSERT_EQ(with_file(file_, "export_config_package").json, "true");
  std::string text = testing::read_text(file_);
  // JSON allows white space after the object, so the padding brings the file to exactly the limit
  // and keeps it valid. The subtraction is unsigned and needs the exported text to be shorter than
  // the limit.
  text.append(render::kMaxPackageBytes - text.size(), ' ');
  testing::write_file(file_, text);
  const CommandReply at_limit = with_file(file_, "preview_config_package");
  ASSERT_TRUE(at_limit.ok) << at_limit.json;
  // The package came from this very store, so both profiles match by id and are replaced, not
  // added.
  EXPECT_EQ(nlohmann::json::parse(at_limit.json)["report"]["replaced_profiles"], 2);
  testing::write_file(file_, text + " ");
  EXPECT_EQ(with_file(file_, "preview_config_package").json, quoted("pkg.errorSize"));
  // A cancelled preview dialog answers null and, like the refusal for size above, keeps the record
  // of the preview at the limit; reading the id below relies on that.
  app_.shell.chosen_file.reset();
  EXPECT_EQ(call_draining(dispatcher_, "preview_config_package").json, "null");
  const std::string id = *pending_id();
  EXPECT_EQ(call(dispatcher_, "cancel_config_package", nlohmann::json{{"id", id}}.dump()).json,
            "null");
  EXPECT_EQ(pending_id(), std::nullopt);
}

TEST_F(PackageCommandsTest, ExportRefusesAnInvalidStoreAndAnUnwritableTarget) {
  // The two targets fail in different ways: one is an existing directory, the other lies in a
  // directory that does not exist and is not created.
  EXPECT_EQ(with_file(app_.dir.path(), "export_config_package").json, quoted("pkg.errorWrite"));
  EXPECT_EQ(with_file(app_.dir.path() / "no" / "dir.json", "export_config_package").json,
            quoted("pkg.errorWrite"));
  // A rule set without any payload makes the store itself invalid, which is found before the
  // chosen file is created.
  app_.state().store.lock()->handle.store.rule_sets[0].payload = {};
  EXPECT_EQ(with_file(file_, "export_config_package").json, quoted("pkg.errorPolicies"));
  {
    // The block drops the lock before the export, which has to read the store.
    auto live = app_.state().store.lock();
    live->handle.store = store::default_store();
  }
  EXPECT_EQ(with_file(file_, "export_config_package").json, quoted("pkg.errorEmpty"));
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace korvalen::desktop
