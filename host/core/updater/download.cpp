/*
 * Fetches update data with libcurl: fetchFeed collects a bounded text body in memory, and
 * downloadArchive streams an archive into a new file. Both check the address with isAllowedUrl,
 * then build a handle with makeEasy, which sets the shared timeouts, redirect and protocol limits.
 * Each call installs its own write callback whose sink struct carries the size limit and records
 * why a transfer stopped. downloadArchive also flushes the file to disk and turns each cause of
 * failure into its own message.
 */
#include "core/updater/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/updater/feed.h"

namespace pindral::updater {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Easy makeEasy(const std::string& url) {
  // The function-local static runs curl_global_init once, before the first handle is made, with
  // C++'s thread-safe static initialisation.
  static CurlGlobal global;
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  // A stalled transfer ends after 60 s below 1 byte a second.
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // Redirects stay on allowed URLs: HTTPS, or plain HTTP on this computer.
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, url.rfind("http://", 0) == 0 ? "http" : "https");
  return easy;
}

struct TextSink {
  std::string body;
  std::size_t max;
};

size_t onText(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  // Taking fewer bytes than offered makes curl end with CURLE_WRITE_ERROR, which fetchFeed reports
  // as too large: with max 1000 and 900 bytes held, a 200-byte chunk stops the transfer.
  if (sink->body.size() + size * n > sink->max) return 0;
  sink->body.append(data, size * n);
  return size * n;
}

struct FileSink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t max = 0;
  int error = 0;  // errno of a failed write
  bool tooLong = false;
  const std::function<void(std::uint64_t)>* progress = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t onFile(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  std::size_t total = size * n;
  // The limit is the expected archive size, so a body longer than that sets tooLong and stops the
  // transfer at the chunk that crosses it.
  if (sink->written + total > sink->max) {
    sink->tooLong = true;
    return 0;
  }
  std::size_t done = 0;
  while (done < total) {
    ssize_t w = ::write(sink->fd, data + done, total - done);
    if (w < 0) {
      // A write interrupted by a signal is retried, and short writes continue from where they
      // stopped; any other errno is kept for the caller's message.
      if (errno == EINTR) continue;
      sink->error = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += total;
  if (*sink->progress) (*sink->progress)(sink->written);
  return total;
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, so cancellation takes effect
// at curl's next progress call even while no data arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<FileSink*>(user);
  return sink->cancelled->load() ? 1 : 0;
}

std::string reason(CURLcode code) {
  return curl_easy_strerror(code);
}

}  // namespace

Result<std::string> fetchFeed(const std::string& url, std::size_t maxBytes) {
  if (!isAllowedUrl(url)) return Error("the update feed address is not allowed");
  Easy easy = makeEasy(url);
  if (!easy) return Error("the update feed could not be reached");
  TextSink sink{{}, maxBytes};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onText);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  // Only the feed has a total time limit; downloadArchive relies on the connect and low-speed
  // limits alone.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  CURLcode code = curl_easy_perform(easy.get());
  if (code == CURLE_WRITE_ERROR) return Error("the update feed is too large");
  if (code != CURLE_OK) {
    return Error::wrap("the update feed could not be reached: ", Error(reason(code)));
  }
  return sink.body;
}

Status downloadArchive(const std::string& url, const std::string& path, std::uint64_t size,
                       const std::function<void(std::uint64_t)>& progress,
                       const std::atomic<bool>& cancelled) {
  if (!isAllowedUrl(url)) return Error("the update's download address is not allowed");
  Easy easy = makeEasy(url);
  if (!easy) return Error("the update could not be downloaded");
  FileSink sink;
  // O_CREAT with O_EXCL and O_NOFOLLOW makes the open fail when anything, a symbolic link
  // included, already exists at path; the new file is readable and writable only by its owner.
  sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sink.fd < 0) {
    return Error::wrap("the update could not be downloaded: ", Error(std::strerror(errno)));
  }
  sink.max = size;
  sink.progress = &progress;
  sink.cancelled = &cancelled;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onFile);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &sink);
  CURLcode code = curl_easy_perform(easy.get());
  int syncError = 0;
  // The file is synced only after a successful transfer, and a close failure is recorded only when
  // nothing failed before it.
  if (code == CURLE_OK && ::fsync(sink.fd) != 0) syncError = errno;
  if (::close(sink.fd) != 0 && syncError == 0 && code == CURLE_OK) syncError = errno;
  // Cancellation and an oversize body also stop curl with an error code, so they are checked first
  // to get their own messages instead of curl's.
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error("the download was cancelled");
  if (sink.tooLong) return Error("the downloaded update has the wrong size");
  if (sink.error != 0) {
    return Error::wrap("the update could not be downloaded: ", Error(std::strerror(sink.error)));
  }
  if (code != CURLE_OK) {
    return Error::wrap("the update could not be downloaded: ", Error(reason(code)));
  }
  if (syncError != 0) {
    return Error::wrap("the update could not be downloaded: ", Error(std::strerror(syncError)));
  }
  return okStatus();
}

}  // namespace pindral::updater
