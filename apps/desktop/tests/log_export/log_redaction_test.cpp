// Shareable log lines: every line becomes a fixed-form summary, the limits refuse the whole
// selection, and the two commands answer the text or write it where the user chose.

#include "log_export/log_redaction.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "../updates/updates_test_support.h"
#include "commands/updates/update_commands.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::call_draining;
using testing::quoted;

// Summaries are built from known words, not by cutting secrets out of the line. NewRule is not a
// known rule type and becomes unknown, Node A becomes [outbound redacted], and REJECT-DROP is
// reduced to REJECT. What a rule matched on is dropped, both in DomainSuffix(x) and in GeoIP
// followed by a tab and cn. A line that fits no form keeps its level at most, so text of an
// unfamiliar shape is not copied out.
TEST(LogRedactionTest, EveryLineBecomesASummaryOfKeptWordsOnly) {
  struct Case {
    std::string line;
    std::string summary;
  };
  // The level must match exactly: [INFO] counts as unknown, and because it then still stands
  // before [TCP], the connection form is not recognised either. Failure words are looser, as
  // Timeout with a capital is found. Where several apply, their order decides: a TLS handshake
  // timeout is a timeout, and a DNS lookup that was refused is a refused connection.
  const Case cases[] = {
      {"[info] [TCP] 127.0.0.1:50000 --> 10.0.0.7:443 match DomainSuffix(x) using Node A",
       "[info] [TCP] [target redacted] match DomainSuffix using [outbound redacted]"},
      {"[warning] [UDP] 127.0.0.1:5353 --> 10.0.0.1:53 match Match using REJECT-DROP",
       "[warning] [UDP] [target redacted] match Match using REJECT"},
      {"[TCP] 1.2.3.4:5 --> 6.7.8.9:80 match NewRule(x) using DIRECT",
       "[unknown] [TCP] [target redacted] match unknown using DIRECT"},
      {"[info] [TCP] 1.2.3.4:5 --> 6.7.8.9:80",
       "[info] [TCP] [target redacted] match unknown using [outbound redacted]"},
      {"[debug] [MIXED] a --> b match GeoIP\tcn using  DIRECT  ",
       "[debug] [MIXED] [target redacted] match GeoIP using DIRECT"},
      {"[info] [TCP] closed", "[info] [details omitted]"},
      {"[info] [1234 5ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:5000",
       "[info] inbound connection [endpoint redacted]"},
      {"[error] x outbound packet connection to 8.8.8.8:53",
       "[error] outbound connection [endpoint redacted]"},
      {"[error] dial failed: i/o Timeout", "[error] [timeout]"},
      {"[error] TLS handshake timeout", "[error] [timeout]"},
      {"[warning] DNS lookup: connection refused", "[warning] [connection refused]"},
      {"[error] secret-host.example: authentication failed", "[error] [authentication]"},
      {"[INFO] [TCP] a --> b using DIRECT", "[unknown] [details omitted]"},
      {"[info] ", "[info] [details omitted]"},
      {"", "[unknown] [details omitted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_core_log_line(c.line), c.summary) << c.line;
  }
}

TEST(LogRedactionTest, TheLimitsRefuseTheWholeSelection) {
  // An empty selection is valid and gives empty text. Summaries are joined by newlines, with none
  // after the last.
  EXPECT_EQ(redact_log_selection({}).value(), "");
  EXPECT_EQ(redact_log_selection({"[info] a", "b"}).value(),
            "[info] [details omitted]\n[unknown] [details omitted]");
  // 2000 lines are the most that pass; one more refuses the selection instead of shortening it.
  EXPECT_TRUE(redact_log_selection(std::vector<std::string>(2000, "x")));
  EXPECT_EQ(redact_log_selection(std::vector<std::string>(2001, "x")).error(),
            "Log selection is too large");
  // Four lines of 1,048,576 bytes make 4,194,304, which still passes. The one byte added below
  // takes the total over the limit, although the number of lines is far below its own.
  std::vector<std::string> big(4, std::string(1024 * 1024, 'a'));
  EXPECT_TRUE(redact_log_selection(big));
  big.back().push_back('a');
  EXPECT_EQ(redact_log_selection(big).error(), "Log selection is too large");
}

TEST(LogRedactionTest, AnExportedLogCarriesNoSecretTheLogHeld) {
  // The log below carries these as a key in plain text, an authorization header, a URL query, a
  // connection target, the user part of a proxy link, a rule's argument and an outbound's name.
  const std::string secrets[] = {"c0ntr0ll3r-s3cret", "tok3n-9f8e7d", "n0de-passw0rd"};
  const std::vector<std::string> log = {
      "[info] RESTful API listening at: 127.0.0.1:9090 secret=c0ntr0ll3r-s3cret",
      "[warning] GET /configs Authorization: Bearer c0ntr0ll3r-s3cret",
      "[error] fetch https://sub.example.com/api/v1/client?token=tok3n-9f8e7d failed: 403",
      "[info] [TCP] 127.0.0.1:5 --> sub.example.com:443?token=tok3n-9f8e7d match Match using DIRECT",
      "[error] ss://aes-128-gcm:n0de-passw0rd@10.0.0.1:8388 dial failed: i/o timeout",
      "[info] [TCP] 1.2.3.4:5 --> 6.7.8.9:80 match DomainSuffix(n0de-passw0rd) using n0de-passw0rd",
  };
  const std::string exported = redact_log_selection(log).value();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(exported.find(secret), std::string::npos) << secret << " in:\n" << exported;
  }
  // Six lines joined without a trailing newline contain five of them, so no line was dropped or
  // split.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), 5) << "one summary per line";
}

TEST(LogCommandsTest, RedactAnswersTheTextAndExportWritesItWhereTheUserChose) {
  testing::UpdatesApp app(store::default_store());
  CommandDispatcher dispatcher(*app.app);
  register_update_commands(dispatcher);
  const std::string lines = R"({"lines":["[info] [TCP] a --> b using Node","[error] dns"]})";
  const std::string text = "[info] [TCP] [target redacted] match unknown using [outbound "
                           "redacted]\n[error] [dns]";
  EXPECT_EQ(call(dispatcher, "redact_log_lines", lines).json, quoted(text));
  // A single string is not accepted in place of the list, even though it could be read as one
  // line.
  EXPECT_EQ(call(dispatcher, "redact_log_lines", R"({"lines":"x"})").ok, false);

  // No file has been chosen yet, so this stands for a cancelled dialog: the answer is false, not
  // an error, and nothing is written.
  EXPECT_EQ(call_draining(dispatcher, "export_log_lines", lines).json, "false");
  ASSERT_EQ(app.shell.file_dialogs.size(), 1u);
  EXPECT_EQ(app.shell.file_dialogs[0].suggested_name, "korvalen-logs-redacted.txt");
  const std::filesystem::path target = app.dir.path() / "shared.txt";
  // The target already has content, and the exact comparison below shows that an export replaces
  // it rather than appending.
  testing::write_file_text(target, "an older, longer file that is replaced");
  app.shell.chosen_file = target;
  EXPECT_EQ(call_draining(dispatcher, "export_log_lines", lines).json, "true");
  EXPECT_EQ(testing::read_text(target), text);
  // The parent directory does not exist, so the write fails. The command then answers with the
  // system's message, and does not create the directory.
  app.shell.chosen_file = app.dir.path() / "missing" / "x.txt";
  EXPECT_EQ(call_draining(dispatcher, "export_log_lines", lines).json,
            quoted("No such file or directory (os error 2)"));
  const nlohmann::json too_many = {{"lines", std::vector<std::string>(2001, "x")}};
  // The limits are checked before the user is asked for a file. The cancelled, the written and the
  // failed export opened one dialog each, so the count stays at 3.
  EXPECT_EQ(call_draining(dispatcher, "export_log_lines", too_many.dump()).json,
            quoted("Log selection is too large"));
  EXPECT_EQ(app.shell.file_dialogs.size(), 3u) << "no dialog for a refused selection";
}

}  // namespace
}  // namespace korvalen::desktop
