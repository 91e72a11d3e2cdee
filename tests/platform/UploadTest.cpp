// Crash-report upload against a real HTTP server on 127.0.0.1, and the whole path from a
// program that crashes to the report the next start sends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "core/link/Discovery.h"
#include "core/link/UsbIds.h"
#include "core/state/DeviceState.h"
#include "platform/BugReport.h"
#include "platform/HttpTestServer.h"
#include "platform/PlatformSupport.h"
#include "platform/crash/CrashRecorder.h"
#include "platform/net/ReportUploader.h"
#include "support/TestSupport.h"

using namespace k5::platform;
namespace fs = std::filesystem;

namespace {

// Builds on CoreFixture's temporary folder `tmp` and main-thread `queue`. ReportUploader is one
// shared instance across all tests, so each test starts by putting its limits back; a test below
// narrows them.
class UploadTest : public k5test::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ReportUploader::shared().setLimits(5, 20, 1024 * 1024);
  }
  // Waits for the worker to finish and delivers what it posted to the main queue.
  void settle() {
    // Callbacks reach the test only through the main queue, so both steps are needed in this
    // order. First wait up to 30 s until no upload is running, then run what the worker posted.
    // Checking results before `runPending` would see no handler called at all.
    ASSERT_TRUE(k5test::waitUntil([] { return ReportUploader::shared().running() == 0; }, 30));
    queue.runPending();
  }
  std::string writeFile(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to an upload.
    std::ofstream(tmp->file(name)) << text;
    return tmp->file(name);
  }
};

// The multipart body carries the file part first and then each field in the order given. An empty
// value such as deviceSn still gets its own part.
TEST_F(UploadTest, SendsTheFileFirstThenTheFieldsInOrder) {
  k5test::HttpTestServer server({200, "application/json", "{\"code\":0,\"msg\":\"ok\"}"});
  const std::string file = writeFile("report.txt", "Process: K5 Pro Controller\nline two\n");
  std::optional<nlohmann::json> answer;
  bool succeeded = false, failed = false;
  // Captures what the uploader prints on success: a progress line and the raw answer body.
  k5test::StdoutCapture out;
  ReportUploader::shared().upload(
      server.origin() + "/Api/UploadReport", {{"appName", "K5 Pro Controller"}, {"deviceSn", ""}, {"vendorId", "3A5E"}},
      file, "File",
      [&](const std::optional<nlohmann::json>& a) {
        succeeded = true;
        answer = a;
      },
      [&](const std::string&) { failed = true; });
  settle();
  const std::string printed = out.take();

  EXPECT_TRUE(succeeded);
  EXPECT_FALSE(failed);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["msg"], "ok");
  EXPECT_NE(printed.find("Upload Progress: 1.0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("{\"code\":0,\"msg\":\"ok\"}\n"), std::string::npos) << printed;
  // The uploader still knows this URL after the upload has finished.
  EXPECT_TRUE(ReportUploader::shared().hasRequest(server.origin() + "/Api/UploadReport"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/Api/UploadReport");
  // Splits the body using the boundary named in the request's content-type header.
  const auto parts = k5test::parseMultipart(requests[0].headers.at("content-type"), requests[0].body);
  ASSERT_EQ(parts.size(), 4u) << requests[0].body;
  EXPECT_EQ(parts[0].name, "File");
  // The part's file name is "file.txt" whatever the local file is called; here the local file is
  // report.txt.
  EXPECT_EQ(parts[0].fileName, "file.txt");
  EXPECT_EQ(parts[0].headers.at("content-type"), "text/plain");
  EXPECT_EQ(parts[0].data, "Process: K5 Pro Controller\nline two\n");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"appName", "K5 Pro Controller"}, {"deviceSn", ""}, {"vendorId", "3A5E"}};
  // Field i sits in part i + 1, because part 0 is the file. Field parts carry neither a file name
  // nor a content type.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(parts[i + 1].name, fields[i].first);
    EXPECT_EQ(parts[i + 1].data, fields[i].second);
    EXPECT_TRUE(parts[i + 1].fileName.empty());
    EXPECT_EQ(parts[i + 1].headers.count("content-type"), 0u) << fields[i].first;
  }
}

// Some answers call neither handler. A 200 answer that is not JSON calls neither, a JSON array
// calls success with no object, and error statuses, oversized answers or slow answers call failure
// with a message.
TEST_F(UploadTest, AnswersOtherThanAJsonSuccessReachTheRightHandler) {
  enum Outcome { kSuccessWithObject, kSuccessWithoutObject, kFailure, kNeither };
  struct Case {
    const char* what;
    k5test::HttpAnswer answer;
    Outcome outcome;
  };
  const Case cases[] = {
      {"html page", {200, "text/html", "<html>busy</html>"}, kNeither},
      {"empty body", {200, "text/plain", ""}, kNeither},
      {"JSON array", {200, "application/json", "[1,2]"}, kSuccessWithoutObject},
      {"server error with JSON", {500, "application/json", "{\"error\":\"db\"}"}, kFailure},
      {"not found", {404, "text/html", "nope"}, kFailure},
      {"answer over the limit", {200, "application/json", std::string(300 * 1024, ' ') + "{}"}, kFailure},
      {"too slow", {200, "application/json", "{}", 4.0}, kFailure},
  };
  const std::string file = writeFile("report.txt", "crash log");
  for (const Case& c : cases) {
    // Set before each case because each upload may run under the current limits. These narrowed
    // limits are what make the 300 KiB answer and the 4-second answer fail.
    ReportUploader::shared().setLimits(2, 1.5, 256 * 1024);
    // A new server for each case, destroyed at the end of the iteration once `settle` has
    // delivered its outcome.
    k5test::HttpTestServer server(c.answer);
    std::optional<Outcome> got;
    std::string error;
    ReportUploader::shared().upload(
        server.origin() + "/Api/UploadReport", {}, file, "File",
        [&](const std::optional<nlohmann::json>& a) { got = a ? kSuccessWithObject : kSuccessWithoutObject; },
        [&](const std::string& e) {
          got = kFailure;
          error = e;
        });
    settle();
    // A handler that never ran leaves `got` empty, which `value_or` turns into kNeither.
    EXPECT_EQ(got.value_or(kNeither), c.outcome) << c.what << " " << error;
    if (c.outcome == kFailure) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

TEST_F(UploadTest, UnreachableServiceAndMissingFileFail) {
  const std::string file = writeFile("report.txt", "crash log");
  std::vector<std::string> errors;
  // A port nobody listens on: bind one, note it, close it.
  int port = 0;
  { port = k5test::HttpTestServer().port(); }
  // Both uploads are started before a single `settle`, so they are in flight together. Each must
  // end in its failure handler: the first because nothing accepts the connection, the second
  // because the file does not exist.
  ReportUploader::shared().upload("http://127.0.0.1:" + std::to_string(port) + "/Api/UploadReport", {}, file, "File",
                                [&](const auto&) { errors.push_back("success?"); },
                                [&](const std::string& e) { errors.push_back(e); });
  k5test::HttpTestServer server;
  ReportUploader::shared().upload(server.origin() + "/Api/UploadReport", {}, tmp->file("absent.txt"), "File",
                                [&](const auto&) { errors.push_back("success?"); },
                                [&](const std::string& e) { errors.push_back(e); });
  settle();
  // Exactly one entry per upload; a "success?" entry would mean a success handler ran.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_NE(e, "success?");
}

TEST_F(UploadTest, RedirectsAreFollowedWithTheUploadAFewTimes) {
  const std::string file = writeFile("report.txt", "crash log");
  k5test::HttpTestServer target({200, "application/json", "{\"code\":0}"});
  // A moved service: each redirect status takes the same POST to the new place.
  for (int status : {301, 302, 307, 308}) {
    // The fourth answer field is the delay (none here) and the fifth is the address the redirect
    // points to.
    k5test::HttpTestServer moved({status, "text/html", "moved", 0, target.origin() + "/Api/UploadReport"});
    bool succeeded = false;
    std::string error;
    ReportUploader::shared().upload(moved.origin() + "/Api/UploadReport", {{"appId", "x"}}, file, "File",
                                  [&](const auto&) { succeeded = true; }, [&](const std::string& e) { error = e; });
    settle();
    EXPECT_TRUE(succeeded) << status << " " << error;
    const auto got = target.requests();
    // The target lives across all four rounds and keeps every request, so `back()` is this round's
    // POST.
    ASSERT_FALSE(got.empty()) << status;
    EXPECT_EQ(got.back().method, "POST") << status;
    const auto parts = k5test::parseMultipart(got.back().headers.at("content-type"), got.back().body);
    // The file part plus the one appId field: the redirect carried the whole multipart body.
    ASSERT_EQ(parts.size(), 2u) << status;
    EXPECT_EQ(parts[0].data, "crash log") << status;
  }

  // A redirect loop ends after a few rounds, as a failure.
  k5test::HttpTestServer loop;
  // The answer is set after construction because the server's own origin is only known once it
  // listens.
  loop.setAnswer({302, "text/html", "again", 0, loop.origin() + "/Api/UploadReport"});
  std::string error;
  ReportUploader::shared().upload(loop.origin() + "/Api/UploadReport", {}, file, "File", [](const auto&) {},
                                [&](const std::string& e) { error = e; });
  settle();
  EXPECT_FALSE(error.empty());
  // The original request plus one for each redirect followed before the uploader gives up.
  EXPECT_EQ(loop.requests().size(), std::size_t(ReportUploader::kMaxRedirects + 1));
}

// ---- the start-up step ----

class BugReportTest : public UploadTest {
 protected:
  BugReportOptions options(const k5test::HttpTestServer& server) {
    BugReportOptions o;
    o.reportDirectory = tmp->file("crash");
    o.reportService = server.origin();
    o.debuggerAttached = true;  // keeps the recorder out of the test process
    // The pointer is read when `run` builds the fields, so values put into deviceState later show
    // up in the next upload.
    o.device = &k5test::deviceState();
    return o;
  }
  // Runs a program that crashes after the start-up step enabled crash capture.
  void crashOnce(const char* how = "segv", const std::map<std::string, std::string>& env = {}) {
    // The crasher gets the report folder and the way to crash. Its output goes to crasher.out,
    // which is shown when an expectation fails.
    k5test::Child child({K5_CRASHER, tmp->file("crash"), how}, env, tmp->file("crasher.out"));
    // Empty if the program still runs after 60 s; Child's destructor then kills it.
    const auto status = child.waitFor(60);
    ASSERT_TRUE(status) << "the crasher hangs";
    // A death by signal or any non-zero exit counts as a crash; only a clean exit with 0 fails the
    // check.
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << k5test::readFile(tmp->file("crasher.out"));
    // The raw recorded report in the folder, which the next `run` turns into text and uploads.
    ASSERT_TRUE(fs::exists(tmp->file("crash/pending.k5crash"))) << k5test::readFile(tmp->file("crasher.out"));
  }
  std::string reportFile() { return tmp->file("crash/crash-report.txt"); }
};

TEST_F(BugReportTest, CrashIsRecordedFormattedAndUploadedAtTheNextStart) {
  crashOnce();
  k5test::HttpTestServer server({200, "application/json", "{\"code\":0}"});
  k5test::StdoutCapture out;
  // `run` formats the pending report into crash-report.txt and starts the upload. The answer is
  // handled only during `settle`.
  BugReport::run(options(server));
  settle();
  const std::string printed = out.take();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << printed;
  const auto parts = k5test::parseMultipart(requests[0].headers.at("content-type"), requests[0].body);
  // The file part and nine identity fields.
  ASSERT_EQ(parts.size(), 10u);
  const std::string& log = parts[0].data;
  EXPECT_EQ(parts[0].name, "File");
  EXPECT_NE(log.find("Exception Type:       SIGSEGV"), std::string::npos) << log;
  EXPECT_NE(log.find("crashInHere"), std::string::npos) << log;
  // The caller's frame must also appear, so the log has a backtrace and not only the faulting
  // function.
  EXPECT_NE(log.find("callsTheCrash"), std::string::npos) << "the backtrace goes past the crashing frame\n" << log;
  EXPECT_NE(log.find("platform_crasher"), std::string::npos) << log;

  // At start-up the device link has not run yet, so the device fields are empty.
  const AppIdentity id = AppIdentity::current();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"appVersion", id.appVersion}, {"appBuild", id.appBuild},
      {"appName", "K5 Pro Controller"}, {"appId", "com.zel.zelNova.k5pluspro"},
      {"vendorId", k5::hex4(k5::kVendorId)}, {"productId", k5::hex4(k5::kProductId)},
      {"deviceSn", ""}, {"deviceVersion", ""}, {"deviceName", ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parts[i + 1].name, expected[i].first);
    EXPECT_EQ(parts[i + 1].data, expected[i].second) << expected[i].first;
  }

  // After a JSON success both the raw report and its text file are gone, and the deletion line was
  // printed.
  EXPECT_FALSE(fs::exists(tmp->file("crash/pending.k5crash")));
  EXPECT_FALSE(fs::exists(reportFile()));
  EXPECT_NE(printed.find("文件删除成功\n"), std::string::npos) << printed;
}

TEST_F(BugReportTest, AbortIsRecordedToo) {
  crashOnce("abort");
  k5test::HttpTestServer server;
  BugReport::run(options(server));
  settle();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("SIGABRT"), std::string::npos);
}

TEST_F(BugReportTest, AStackOverflowOnAThreadOfTheProgramIsRecorded) {
  // The sanitizer gives every thread an alternate stack of its own; without it, only the
  // program's own stack can take the overflow's signal.
  crashOnce("queue-overflow", {{"ASAN_OPTIONS", "use_sigaltstack=0"}});
  k5test::HttpTestServer server;
  BugReport::run(options(server));
  settle();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto parts = k5test::parseMultipart(requests[0].headers.at("content-type"), requests[0].body);
  ASSERT_FALSE(parts.empty());
  // The overflow is reported as SIGSEGV, with the recursing frame named.
  EXPECT_NE(parts[0].data.find("SIGSEGV"), std::string::npos) << parts[0].data;
  EXPECT_NE(parts[0].data.find("overflowHere"), std::string::npos) << parts[0].data;
}

// The packaged default service counts as not configured. `run` prints the message once, makes no
// network attempt and keeps the text report.
TEST_F(BugReportTest, WithoutAServiceTheReportIsKeptAndAnnouncedOnce) {
  crashOnce();
  BugReportOptions o;
  o.reportDirectory = tmp->file("crash");
  o.reportService = "https://reports.zel-nova.invalid";  // the packaged default
  o.debuggerAttached = true;
  {
    k5test::StdoutCapture out;
    BugReport::run(o);
    settle();
    EXPECT_EQ(out.take(), "No crash-report service is configured; the report is kept in " + reportFile() + "\n");
  }
  EXPECT_FALSE(ReportUploader::shared().hasRequest(BugReport::uploadUrl(o))) << "no network attempt";
  EXPECT_NE(k5test::readFile(reportFile()).find("SIGSEGV"), std::string::npos);
  // Noted so the second start can be shown not to rewrite the file.
  const auto written = fs::last_write_time(reportFile());

  // The next start has nothing to say and leaves the file alone.
  k5test::StdoutCapture out;
  BugReport::run(o);
  settle();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(fs::last_write_time(reportFile()), written);
}

// A service needs a scheme and a host. A host named "invalid" or ending in ".invalid" is refused,
// in any case, with a trailing dot, a port or user info. "invalid.example.com" still counts,
// because only its last label is "invalid".
TEST(ReportService, OnlyAResolvableHostCounts) {
  const struct {
    const char* service;
    bool configured;
  } cases[] = {
      {"https://reports.example.com", true},
      {"http://127.0.0.1:8080", true},
      {"https://[::1]:443", true},
      {"https://reports.zel-nova.invalid", false},
      {"https://REPORTS.INVALID./", false},
      {"https://invalid:8443", false},
      {"https://user@x.invalid", false},
      {"https://invalid.example.com", true},
      {"", false},
      {"reports.example.com", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BugReport::reportServiceConfigured(c.service), c.configured) << c.service;
}

// Only a JSON object acknowledges a report. Each start sends one request and leaves both the
// pending file and the text file in place.
TEST_F(BugReportTest, AnswerThatIsNotJsonLeavesTheReportPending) {
  crashOnce();
  // Neither a page nor JSON that is not an object acknowledges the report.
  for (const k5test::HttpAnswer& answer : {k5test::HttpAnswer{200, "text/html", "<html>maintenance</html>"},
                                           k5test::HttpAnswer{200, "application/json", "[1,2]"}}) {
    k5test::HttpTestServer server(answer);
    BugReport::run(options(server));
    settle();
    EXPECT_EQ(server.requests().size(), 1u) << answer.body;
    EXPECT_TRUE(fs::exists(tmp->file("crash/pending.k5crash"))) << answer.body;
    EXPECT_TRUE(fs::exists(reportFile())) << answer.body;
  }

  // The next start tries again, with the device's identity known by then.
  k5test::deviceState().deviceSn = "1A2B00FF";
  k5test::deviceState().deviceName = "K5 Pro";
  k5test::HttpTestServer server;
  BugReport::run(options(server));
  settle();
  ASSERT_EQ(server.requests().size(), 1u);
  const auto parts = k5test::parseMultipart(server.requests()[0].headers.at("content-type"), server.requests()[0].body);
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_EQ(parts[7].data, "1A2B00FF");
  EXPECT_EQ(parts[9].data, "K5 Pro");
  EXPECT_FALSE(fs::exists(tmp->file("crash/pending.k5crash")));
}

// The text file is removed after the upload finished but before its answer is handled. Handling
// then prints the missing-file line and still deletes the pending report.
TEST_F(BugReportTest, ReportFileGoneBeforeTheAnswerStillPurges) {
  crashOnce();
  k5test::HttpTestServer server;
  BugReport::run(options(server));
  // Waiting without `settle`, because `settle` would also run the queued answer before the file
  // could be removed.
  ASSERT_TRUE(k5test::waitUntil([] { return ReportUploader::shared().running() == 0; }, 30));
  fs::remove(reportFile());
  k5test::StdoutCapture out;
  queue.runPending();
  EXPECT_NE(out.take().find("文件不存在\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp->file("crash/pending.k5crash")));
}

// No case may reach the server. A report that cannot be parsed is moved aside; a folder that
// cannot be made stops before any report is read.
TEST_F(BugReportTest, FaultsAreWrittenAndNothingIsSent) {
  k5test::HttpTestServer server;
  struct Case {
    const char* what;
    std::function<void(BugReportOptions&)> prepare;
    const char* line;  // expected diagnostic, or empty for none
    bool setAside;     // the report was moved to unreadable.k5crash
  };
  const Case cases[] = {
      {"no pending report", [](BugReportOptions&) {}, "", false},
      {"truncated report",
       [&](BugReportOptions&) {
         fs::create_directories(tmp->file("crash"));
         // A 12-byte file, which the loader rejects as truncated.
         std::ofstream(tmp->file("crash/pending.k5crash")) << std::string("K5CR\1\0\0\0\1\0\0\0", 12);
       },
       "CrashReporter failed to load and parse with error: crash report is truncated", true},
      {"report folder that cannot be made",
       [&](BugReportOptions& o) {
         // A plain file where a folder is needed, so the report folder beneath it cannot be
         // created.
         std::ofstream(tmp->file("plainfile")) << "x";
         o.reportDirectory = tmp->file("plainfile/crash");
       },
       "Could not create an instance of PLCrashReporter", false},
  };
  for (const Case& c : cases) {
    BugReportOptions o = options(server);
    c.prepare(o);
    {
      k5test::StdoutCapture out;
      BugReport::run(o);
      settle();
      const std::string printed = out.take();
      // An empty `line` means the start must print nothing at all.
      if (*c.line)
        EXPECT_NE(printed.find(std::string(c.line) + "\n"), std::string::npos) << c.what << ": " << printed;
      else
        EXPECT_EQ(printed, "") << c.what;
      if (c.setAside)
        EXPECT_NE(printed.find("The unreadable crash report was moved to " + tmp->file("crash/unreadable.k5crash")),
                  std::string::npos)
            << c.what << ": " << printed;
    }
    EXPECT_FALSE(fs::exists(tmp->file("crash/pending.k5crash"))) << c.what;
    // The set-aside file exists exactly in the case that moved it there.
    EXPECT_EQ(fs::exists(tmp->file("crash/unreadable.k5crash")), c.setAside) << c.what;
    // An unreadable report is set aside once: the next start has nothing to say about it.
    if (c.setAside) {
      k5test::StdoutCapture again;
      BugReport::run(o);
      settle();
      EXPECT_EQ(again.take(), "") << c.what;
      EXPECT_TRUE(fs::exists(tmp->file("crash/unreadable.k5crash"))) << c.what;
    }
    // Every case starts without a crash folder.
    fs::remove_all(tmp->file("crash"));
  }
  // Checked once for all cases, since the server keeps every request it got.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BugReportTest, UnwritableReportFileKeepsTheReportPending) {
  crashOnce();
  k5test::HttpTestServer server;
  // A folder at the text file's path makes the write fail. The pending report must then stay and
  // nothing is sent.
  fs::create_directories(reportFile());  // a folder where the text file should go
  k5test::StdoutCapture out;
  BugReport::run(options(server));
  settle();
  EXPECT_NE(out.take().find("写入文件失败："), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::exists(tmp->file("crash/pending.k5crash")));
}

// A file of the user's that happens to carry a name the report once used is neither
// overwritten by the report nor deleted after the upload.
TEST_F(BugReportTest, TheUsersOwnFilesAreLeftAlone) {
  // A temporary home with one file of the user's, so any file the start-up step writes or deletes
  // under it would be seen.
  const std::string home = tmp->file("home");
  fs::create_directories(home + "/Documents");
  const std::string mine = home + "/Documents/test.txt";
  std::ofstream(mine) << "the user's own notes\n";
  // Kept to put HOME back after the run.
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);

  crashOnce();
  k5test::HttpTestServer server({200, "application/json", "{\"code\":0}"});
  BugReport::run(options(server));
  settle();
  setenv("HOME", oldHome.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(reportFile())) << "the program's own report file goes after the upload";
  EXPECT_EQ(k5test::readFile(mine), "the user's own notes\n");
  std::size_t files = 0;
  // Counts every regular file under the home folder; only the user's notes may be there.
  for (const auto& e : fs::recursive_directory_iterator(home)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "nothing else appeared in the user's folders";
}

// A crash while the disk is full cannot write its report: the report of the earlier crash
// stays pending as it was, and no cut-off file is left behind.
TEST_F(BugReportTest, ACrashOnAFullDiskKeepsTheEarlierReport) {
  crashOnce();
  const std::string before = k5test::readFile(tmp->file("crash/pending.k5crash"));
  // The disk-full crasher limits each file to 4096 bytes, so a report of this size cannot be
  // written whole.
  ASSERT_GT(before.size(), 4096u) << "the crash report must be larger than the room left on the disk";

  k5test::Child child({K5_CRASHER, tmp->file("crash"), "segv-disk-full"}, {}, tmp->file("crasher.out"));
  const auto status = child.waitFor(60);
  ASSERT_TRUE(status) << "the crasher hangs";
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << k5test::readFile(tmp->file("crasher.out"));

  // Neither the earlier report nor any leftover partial file changed.
  EXPECT_EQ(k5test::readFile(tmp->file("crash/pending.k5crash")), before);
  EXPECT_FALSE(fs::exists(tmp->file("crash/pending.k5crash.part")));

  // The next start sends the earlier report.
  k5test::HttpTestServer server;
  BugReport::run(options(server));
  settle();
  ASSERT_EQ(server.requests().size(), 1u);
  // "crashInHere" comes from the first crash's backtrace, showing the earlier report is the one
  // sent.
  EXPECT_NE(server.requests()[0].body.find("crashInHere"), std::string::npos);
}

}  // namespace
