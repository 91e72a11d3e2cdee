/*
 * Runs each multipart upload on its own thread with libcurl and hands results back through the
 * main queue. upload() copies the current limits into a Request under the mutex, reaps finished
 * workers, raises the running count and starts Request::run. run builds the body, performs the
 * transfer and turns the outcome into a single error string or a parsed JSON value, then posts the
 * matching handler. As its last steps it sets done and lowers the count. The destructor cancels
 * through the progress callback and joins every thread.
 */
#include "platform/net/ReportUploader.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <thread>

#include "core/util/CrashStack.h"
#include "core/util/Diagnostics.h"
#include "core/util/ThreadName.h"
#include "core/util/MainQueue.h"

namespace k5::platform {

struct ReportUploader::Request {
  std::string url;
  Fields fields;
  std::string file;
  std::string fileFieldName;
  SuccessHandler success;
  FailureHandler failure;
  double connectSeconds = 10, totalSeconds = 60;
  std::size_t maxAnswerBytes = 0;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::thread worker;
  std::string answer;
  bool answerTooLarge = false;
  // Starts at -1 so the first progress call with a known total, even at 0.0, posts a line.
  double lastFraction = -1;

  void run(std::atomic<int>& running);
};

std::string progressLine(double fraction) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fraction);
  std::string text(buf, ec == std::errc() ? end : buf);
  // to_chars writes the shortest text, so 1.0 gives "1" and becomes "1.0", while "0.5" stays as it
  // is; ".0" is only added when there is no dot, "e" or "n" ("1e-05", "inf", "nan"). On a to_chars
  // error the text starts empty.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return "Upload Progress: " + text;
}

namespace {

bool isHttps(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

size_t collectAnswer(char* data, size_t size, size_t n, void* arg) {
  auto* r = static_cast<ReportUploader::Request*>(arg);
  const size_t bytes = size * n;
  // With the 1 MiB limit, 1048000 bytes held plus a 1000-byte chunk exceeds 1048576 and aborts;
  // answerTooLarge lets run() report the size instead of libcurl's write error.
  if (r->answer.size() + bytes > r->maxAnswerBytes) {
    r->answerTooLarge = true;
    return 0;  // stops the transfer
  }
  r->answer.append(data, bytes);
  return bytes;
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* r = static_cast<ReportUploader::Request*>(arg);
  // Nonzero aborts the transfer; this is how the destructor's cancelled flag stops an upload still
  // in progress.
  if (r->cancelled.load()) return 1;
  // ultotal is 0 until libcurl knows the body size, so no fraction is computed and no division by
  // zero occurs.
  if (ultotal <= 0) return 0;
  const double fraction = double(ulnow) / double(ultotal);
  if (fraction != r->lastFraction) {
    r->lastFraction = fraction;
    // The worker never writes diagnostics itself; a line is posted to the main queue only when the
    // fraction changes.
    MainQueue::main().post([line = progressLine(fraction)] { diagLine(line); });
  }
  return 0;
}

}  // namespace

void ReportUploader::Request::run(std::atomic<int>& running) {
  installCrashStack();
  nameThisThread("k5-upload");
  std::string error;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl ? curl_mime_init(curl) : nullptr;
  if (!curl || !mime) {
    error = "cannot create an HTTP request";
  } else {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, fileFieldName.c_str());
    // The file result is kept and checked after the options are set; on failure the transfer is
    // skipped and the file name is reported.
    CURLcode fileResult = curl_mime_filedata(part, file.c_str());
    curl_mime_filename(part, "file.txt");
    curl_mime_type(part, "text/plain");
    for (const auto& [name, value] : fields) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, name.c_str());
      curl_mime_data(p, value.data(), value.size());
    }
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Seconds are truncated to whole milliseconds: 10 s becomes 10000 ms.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(totalSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A service that moved answers with a redirect. A few are followed, the upload stays a
    // POST with its body on 301/302 as on 307/308, and a report that left over HTTPS never
    // continues in the clear.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(kMaxRedirects));
    // Without these flags libcurl would turn the POST into a GET after a 301 or 302.
    curl_easy_setopt(curl, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    // An https start URL may only be redirected to https; an http one may go to either.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
    if (fileResult != CURLE_OK) {
      error = std::string("cannot read ") + file + ": " + curl_easy_strerror(fileResult);
    } else {
      const CURLcode rc = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // Order matters: an oversized answer comes first because its abort also makes rc nonzero;
      // then the transport text; then the status, so a 404 with CURLE_OK gives "HTTP status 404".
      if (answerTooLarge)
        error = "answer larger than " + std::to_string(maxAnswerBytes) + " bytes";
      else if (rc != CURLE_OK)
        error = curlError[0] ? curlError : curl_easy_strerror(rc);
      else if (status >= 400)
        error = "HTTP status " + std::to_string(status);
    }
  }
  curl_mime_free(mime);
  if (curl) curl_easy_cleanup(curl);

  if (!error.empty()) {
    MainQueue::main().post([failure = failure, error] {
      if (failure) failure(error);
    });
  } else {
    // allow_exceptions=false: a body that is not JSON gives a "discarded" value.
    nlohmann::json value = nlohmann::json::parse(answer, nullptr, false);
    // A body that is not JSON posts nothing, so neither handler runs; JSON whose top level is not
    // an object, such as an array, reaches success as nullopt.
    if (!value.is_discarded()) {
      MainQueue::main().post([success = success, value = std::move(value)] {
        diagLine(value.dump());
        if (success) success(value.is_object() ? std::optional<nlohmann::json>(value) : std::nullopt);
      });
    }
  }
  // done is set before the count drops, so upload() joins only threads that have finished their
  // work.
  done = true;
  running.fetch_sub(1);
}

// shared() builds a single function-local static, so curl_global_init and the matching cleanup run
// once per process.
ReportUploader::ReportUploader() { curl_global_init(CURL_GLOBAL_DEFAULT); }

ReportUploader::~ReportUploader() {
  std::vector<std::shared_ptr<Request>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(all_);
    registry_.clear();
  }
  // Every request is flagged before any join, so each transfer can abort at its next progress call
  // while the earlier ones are awaited.
  for (auto& r : all) r->cancelled = true;
  for (auto& r : all)
    if (r->worker.joinable()) r->worker.join();
  curl_global_cleanup();
}

ReportUploader& ReportUploader::shared() {
  static ReportUploader manager;
  return manager;
}

void ReportUploader::setLimits(double connectSeconds, double totalSeconds, std::size_t maxAnswerBytes) {
  std::lock_guard lock(mutex_);
  connectSeconds_ = connectSeconds;
  totalSeconds_ = totalSeconds;
  maxAnswerBytes_ = maxAnswerBytes;
}

bool ReportUploader::hasRequest(const std::string& url) const {
  std::lock_guard lock(mutex_);
  return registry_.count(url) != 0;
}

void ReportUploader::upload(const std::string& url, const Fields& fields, const std::string& file,
                          const std::string& fileFieldName, SuccessHandler success, FailureHandler failure) {
  auto r = std::make_shared<Request>();
  r->url = url;
  r->fields = fields;
  r->file = file;
  r->fileFieldName = fileFieldName;
  r->success = std::move(success);
  r->failure = std::move(failure);
  std::lock_guard lock(mutex_);
  r->connectSeconds = connectSeconds_;
  r->totalSeconds = totalSeconds_;
  r->maxAnswerBytes = maxAnswerBytes_;
  // Finished requests are let go here; running ones stay until they end.
  std::erase_if(all_, [](const std::shared_ptr<Request>& q) {
    // Only finished requests are joined here, so upload() does not wait on a transfer that is
    // still running.
    if (!q->done.load()) return false;
    q->worker.join();
    return true;
  });
  running_.fetch_add(1);
  // The raw pointer stays valid because all_ keeps the shared_ptr until the request is reaped
  // after done or joined by the destructor.
  r->worker = std::thread([raw = r.get(), this] { raw->run(running_); });
  all_.push_back(r);
  // A second upload to the same url replaces this entry, but the earlier request keeps running,
  // still held by all_.
  registry_[url] = r;
}

}  // namespace k5::platform
