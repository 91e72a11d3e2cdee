#pragma once
// The small upload client: a multipart POST of one file and a few text fields, with
// progress lines and a JSON answer.
//
// Threads: upload() is called on the main thread. Each request runs on its own worker
// thread (libcurl, blocking, bounded by the timeouts below); the progress lines and both
// handlers are delivered on the main queue (MainQueue::main()). The registry of requests
// is guarded by a mutex; nothing else crosses threads.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k5::platform {

class ReportUploader {
 public:
  // Text fields in the order they go into the body.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The answer decoded as JSON: the object, or nothing when its top level is not an object.
  using SuccessHandler = std::function<void(const std::optional<nlohmann::json>& object)>;
  // The transport error (also a refused HTTP status or an oversized answer).
  using FailureHandler = std::function<void(const std::string& error)>;

  static ReportUploader& shared();

  static constexpr int kMaxRedirects = 5;

  // POSTs to `url` a multipart/form-data body: first the file part (`fileFieldName`,
  // file name "file.txt", type "text/plain", the content of `file`), then one part per field.
  // Writes "Upload Progress: <fraction>" as the upload advances. On an answer:
  //  - transport failure, HTTP status 400 or above, or an answer over the size limit →
  //    `failure` with the error;
  //  - a body that is not JSON → neither handler;
  //  - JSON → the decoded value is written to standard output and `success` is called.
  // Redirects are followed, at most kMaxRedirects of them; the POST and its body go on to
  // the new place (301 and 302 included), and from an https URL only to https ones.
  // The request is kept in the registry under `url`, replacing an earlier one.
  void upload(const std::string& url, const Fields& fields, const std::string& file,
              const std::string& fileFieldName, SuccessHandler success, FailureHandler failure);

  // Bounds on every request (seconds / bytes); the defaults keep a dead service from
  // lingering: 10 s to connect, 60 s in all, 1 MiB of answer.
  void setLimits(double connectSeconds, double totalSeconds, std::size_t maxAnswerBytes);

  // Requests still running (tests wait for this to reach zero).
  int running() const { return running_.load(); }
  // Whether a request for `url` is in the registry (the last one made for it).
  bool hasRequest(const std::string& url) const;

  // Cancels what still runs and waits for it.
  ~ReportUploader();

  struct Request;

 private:
  ReportUploader();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Request>> registry_;
  std::vector<std::shared_ptr<Request>> all_;
  std::atomic<int> running_{0};
  double connectSeconds_ = 10, totalSeconds_ = 60;
  std::size_t maxAnswerBytes_ = 1024 * 1024;
};

// "Upload Progress: " followed by the fraction as the decimal text of a double ("0.5", "1.0").
std::string progressLine(double fraction);

}  // namespace k5::platform
