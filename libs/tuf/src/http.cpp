/*
 * Runs one blocking GET on a new curl handle and turns the outcome into a Response. During
 * curl_easy_perform, curl hands the body piece by piece to on_data, which refuses it unless the
 * status is 200 and stops at the byte limit. The two share a Sink on the stack of `get`. A
 * transport failure shows as `complete` being false, and the body may then hold the part that
 * arrived before it.
 */
#include "http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace velto::tuf::http {

namespace {

struct Sink {
  CURL* curl = nullptr;
  std::size_t max_bytes = 0;
  bool over_limit = false;
  bool refused_status = false;
  std::string body;
};

// libcurl's own size limit is only applied when the server sends a Content-Length, so
// the limit is counted here, on the bytes as they arrive.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    sink->refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The body never grows past max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 2 is taken, while one of 3 ends the transfer and none of it is kept.
  if (n > sink->max_bytes - sink->body.size()) {
    sink->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, n);
  return n;
}

std::once_flag g_init;

}  // namespace

void global_init() {
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response get(const Request& request) {
  global_init();
  Response response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return response;
  Sink sink;
  sink.curl = curl.get();
  sink.max_bytes = request.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed: its 3xx status is returned with `complete` false.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velto-tuf/1");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Tells libcurl about the limit too, for answers that announce their length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read here as well because on_data does not run for an empty body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.over_limit = sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED;
  response.complete = rc == CURLE_OK && status == 200;
  response.body = std::move(sink.body);
  return response;
}

}  // namespace velto::tuf::http
