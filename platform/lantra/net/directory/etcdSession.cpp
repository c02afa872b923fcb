/*
 * Sends JSON requests to one of several etcd endpoints and sorts each result into answered,
 * refused, unreachable or stopped. call() walks the endpoints from the one that answered last and
 * moves on only when one is unreachable; attempt() adds authentication around post(), which sets
 * up the single easy handle and lets perform() drive it. stream() takes the same path, with
 * streamSink_ telling post() to pass lines on as they arrive. The handles, the token and
 * streamSink_ are shared without a lock, so calls must not overlap; stop() touches only the atomic
 * flag and libcurl's wakeup.
 */
#include "etcdSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace tarvic {
namespace lantra {

namespace {

// An answer larger than this is no directory's answer: the transfer is ended.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

// A steady clock, so that setting the system's time neither shortens nor stretches a deadline.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// libcurl's write call-back: returning fewer bytes than were given makes the transfer fail with a
// write error, which post() reports as unreachable.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t bytes = size * count;
  if (body->size() + bytes > kMaxReplyBytes)
    return 0;
  body->append(data, bytes);
  return bytes;
}

// A stream's answer: one JSON message a line.
struct LineSink {
  const std::function<bool(const nlohmann::json&)>* onMessage;
  // The bytes after the last newline, kept until the rest of their line arrives.
  std::string pending;
  // Non-empty lines so far: post() uses it to tell a stream that broke from one that never began.
  std::size_t messages = 0;
  bool ended = false;  // onMessage said so
};

// A chunk may end inside a line or hold several: {"a":1}\n{"b" delivers the first message and
// keeps {"b" in pending until its newline comes. Returning 0 makes libcurl end the transfer.
std::size_t streamLines(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<LineSink*>(user);
  std::size_t bytes = size * count;
  sink->pending.append(data, bytes);
  std::size_t newline;
  while ((newline = sink->pending.find('\n')) != std::string::npos) {
    std::string line = sink->pending.substr(0, newline);
    sink->pending.erase(0, newline + 1);
    if (line.empty())
      continue;
    auto message = nlohmann::json::parse(line, nullptr, false);
    ++sink->messages;
    if (message.is_discarded() || !(*sink->onMessage)(message)) {
      sink->ended = true;
      return 0;
    }
  }
  return sink->pending.size() > kMaxReplyBytes ? 0 : bytes;
}

// etcd's text for a refusal: its JSON "message", else the HTTP status.
std::string refusalText(long status, const std::string& body, int* code) {
  // Parsed without exceptions: a body that is not JSON, such as a proxy's HTML page, just leads to
  // the status text below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    // *code is written only when the body has one, so callers set it to 0 beforehand.
    if (json.contains("code") && json["code"].is_number_integer())
      *code = json["code"];
    if (json.contains("message") && json["message"].is_string())
      return json["message"];
    if (json.contains("error") && json["error"].is_string())
      return json["error"];
  }
  return "HTTP status " + std::to_string(status);
}

// What etcd or libcurl wrote, fit for one log line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  }
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// Overwrites the characters first, since clear() by itself only resets the length. An emptied
// token_ also makes the next attempt() authenticate when a user is set.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

EtcdSession::EtcdSession(DirectorySettings settings) : settings_(std::move(settings)) {
  static std::once_flag once;
  // curl_global_init is for the whole process, while sessions may be made many times and on
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Either handle may be null on failure; call() checks both before it uses them.
  curl_ = curl_easy_init();
  multi_ = curl_multi_init();
}

EtcdSession::~EtcdSession() {
  // The easy handle goes before the multi handle; perform() has already detached it by the time it
  // returns.
  if (curl_)
    curl_easy_cleanup(curl_);
  if (multi_)
    curl_multi_cleanup(multi_);
  wipe(settings_.password);
  wipe(token_);
}

bool EtcdSession::call(const std::string& path, const nlohmann::json& body, nlohmann::json* reply,
                       std::string* error, int* etcdCode, EtcdCallOptions options) {
  int code = 0;
  if (etcdCode)
    *etcdCode = 0;
  std::size_t count = settings_.endpoints.size();
  if (count == 0 || !curl_ || !multi_) {
    *error = count == 0 ? "directory: no endpoint" : "directory: libcurl could not start";
    return false;
  }
  if (stopping_.load() && !options.evenWhenStopped) {
    *error = "directory: stopped";
    return false;
  }
  // One budget for the whole call, shared by all endpoints tried and by any authentication.
  double timeout = options.timeoutSeconds > 0 ? options.timeoutSeconds : settings_.timeoutSeconds;
  double deadline = now() + timeout;
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8; here that becomes an ordinary failure,
    // before anything is sent.
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    *error = "directory: a request that is not valid UTF-8";
    return false;
  }
  std::string failures;
  for (std::size_t tried = 0; tried < count; ++tried) {
    double remaining = deadline - now();
    if (remaining <= 0)
      break;
    // Each endpoint left gets its share of the time, so that one that hangs leaves time
    // for the next.
    double attemptDeadline = now() + remaining / static_cast<double>(count - tried);
    // With 2 s and three endpoints, a first one that hangs is cut off after about 0.67 s and each
    // other then gets as much; if it fails at once, the second gets about 1 s. current_ changes
    // only just before a return, so the walk visits each endpoint once.
    std::size_t endpoint = (current_ + tried) % count;
    std::string why;
    // A code left by the endpoint before must not be taken for this one's.
    code = 0;
    switch (attempt(endpoint, path, text, attemptDeadline, options.evenWhenStopped, reply, &why,
                    &code)) {
      case Outcome::kOk:
        current_ = endpoint;
        return true;
      case Outcome::kRefused:
        // A refusal is still an answer: this endpoint works, so the next call starts with it and
        // no other is asked.
        current_ = endpoint;
        if (etcdCode)
          *etcdCode = code;
        *error = "directory " + settings_.endpoints[endpoint] + ": " + oneLine(why);
        return false;
      case Outcome::kStopped:
        *error = "directory: stopped";
        return false;
      case Outcome::kUnreachable:
        // Failures are collected, so the final error names each endpoint that was tried and why it
        // failed.
        failures +=
            (failures.empty() ? "" : "; ") + settings_.endpoints[endpoint] + ": " + oneLine(why);
        break;
    }
  }
  char limit[32];
  // %g writes 2 as "2", where std::to_string would write "2.000000".
  std::snprintf(limit, sizeof limit, "%g", timeout);
  *error = "directory unreachable: " +
           (failures.empty() ? "no answer within " + std::string(limit) + " s" : failures);
  return false;
}

EtcdSession::Outcome EtcdSession::attempt(std::size_t endpoint, const std::string& path,
                                          const std::string& body, double deadline,
                                          bool evenWhenStopped, nlohmann::json* reply,
                                          std::string* why, int* code) {
  bool authenticated = false;
  // A token counts only for the endpoint that issued it, so moving to another endpoint
  // authenticates again. With no user set, requests go out without a token.
  if (!settings_.user.empty() && (token_.empty() || tokenEndpoint_ != endpoint)) {
    Outcome outcome = authenticate(endpoint, deadline, evenWhenStopped, why, code);
    if (outcome != Outcome::kOk)
      return outcome;
    authenticated = true;
  }
  // If this is refused as unauthenticated, the second try below happens only when the token was an
  // older one: a token obtained just above and refused would be refused again, and the refusal is
  // returned.
  Outcome outcome = post(endpoint, path, body, deadline, evenWhenStopped, reply, why, code);
  // A token ends after a while (etcd's --auth-token-ttl): a fresh one, once.
  if (outcome == Outcome::kRefused && *code == kUnauthenticated && !settings_.user.empty() &&
      !authenticated) {
    *code = 0;
    outcome = authenticate(endpoint, deadline, evenWhenStopped, why, code);
    if (outcome != Outcome::kOk)
      return outcome;
    outcome = post(endpoint, path, body, deadline, evenWhenStopped, reply, why, code);
  }
  return outcome;
}

EtcdSession::Outcome EtcdSession::authenticate(std::size_t endpoint, double deadline,
                                               bool evenWhenStopped, std::string* why, int* code) {
  // post() sends token_ whenever it is not empty, so the old one must go before the request for a
  // new one.
  wipe(token_);
  nlohmann::json request = {{"name", settings_.user}, {"password", settings_.password}};
  std::string body;
  try {
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    *why = "the etcd user or password is not valid UTF-8";
    return Outcome::kRefused;
  }
  request = nlohmann::json();
  nlohmann::json reply;
  Outcome outcome =
      post(endpoint, "/v3/auth/authenticate", body, deadline, evenWhenStopped, &reply, why, code);
  // Only now: libcurl reads the request straight from body while post() runs.
  wipe(body);
  if (outcome != Outcome::kOk)
    return outcome;
  // An answer without a token counts as a refusal, so call() reports it and tries no other
  // endpoint.
  if (!reply.contains("token") || !reply["token"].is_string()) {
    *why = "authentication gave no token";
    return Outcome::kRefused;
  }
  token_ = reply["token"].get<std::string>();
  tokenEndpoint_ = endpoint;
  return Outcome::kOk;
}

bool EtcdSession::stream(const std::string& path, const nlohmann::json& body,
                         const std::function<bool(const nlohmann::json&)>& onMessage,
                         std::string* error) {
  // A fresh token: a stream may be opened long after the last call.
  wipe(token_);
  // Set only while call() runs: post() takes it as the sign to stream, and it points to the
  // caller's function. The messages go there, so the reply stays unused.
  streamSink_ = &onMessage;
  nlohmann::json ignored;
  bool ok = call(path, body, &ignored, error);
  streamSink_ = nullptr;
  return ok;
}

void EtcdSession::stop() {
  // The flag is set before the wakeup, so that perform() finds it when its poll returns. Nothing
  // here clears it: a stopped session stays stopped.
  stopping_.store(true);
  if (multi_)
    curl_multi_wakeup(multi_);
}

// The easy handle's transfer, run by the multi handle so that stop() can wake it at once;
// CURLE_ABORTED_BY_CALLBACK when stop() ended it.
CURLcode EtcdSession::perform(bool evenWhenStopped) {
  auto* multi = multi_;
  auto* curl = curl_;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK)
    return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // The transfer's own result comes only in this message; the return value of curl_multi_perform
    // speaks for the multi handle alone.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (done)
      break;
    // Looked at after the results, so a transfer that is already complete keeps its answer. A
    // wakeup sent between this test and the poll is not lost: libcurl then makes the next poll
    // return at once.
    if (stopping_.load() && !evenWhenStopped) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The transfer's own time-outs end it; the wait is only how often they are looked at.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Needed on every way out of the loop: an easy handle still attached could not be added again
  // for the next call.
  curl_multi_remove_handle(multi, curl);
  return result;
}

EtcdSession::Outcome EtcdSession::post(std::size_t endpoint, const std::string& path,
                                       const std::string& body, double deadline,
                                       bool evenWhenStopped, nlohmann::json* reply,
                                       std::string* why, int* code) {
  auto* curl = curl_;
  // Less than a millisecond left truncates to 0, which libcurl would read as its default or as no
  // limit, hence the return below.
  long budgetMs = static_cast<long>((deadline - now()) * 1000);
  if (budgetMs <= 0) {
    *why = "no time left";
    return Outcome::kUnreachable;
  }
  std::string url = settings_.endpoints[endpoint] + path;
  std::string answer;
  char curlError[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue": etcd answers at once, the wait would only add time.
  headers = curl_slist_append(headers, "Expect:");
  std::string authorization;
  if (!token_.empty()) {
    authorization = "Authorization: " + token_;
    // curl_slist_append copies the text, so the local string can be wiped at once.
    headers = curl_slist_append(headers, authorization.c_str());
    wipe(authorization);
  }

  // Clears the options of the call before but keeps open connections for reuse; every option
  // needed must therefore be set again below.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, settings_.tlsRequired ? "https" : "http,https");
  // Keeps libcurl from using signals for its time-outs, which would not suit a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the bytes, so body must live until perform()
  // returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, budgetMs);
  // The authentication before a stream is an ordinary call.
  bool streaming = streamSink_ && path != "/v3/auth/authenticate";
  LineSink sink{streamSink_, {}, 0, false};
  if (streaming) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, streamLines);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A stream is quiet while nothing changes: the kernel's probes find a peer that is gone.
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 10L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // Bounds the whole transfer, answer included. The streaming branch leaves it out, since it
    // would cut off a healthy watch after a few seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budgetMs);
  }
  if (!settings_.caFile.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
  if (!settings_.certFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, settings_.certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, settings_.keyFile.c_str());
  }
  CURLcode result = perform(evenWhenStopped);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to what this call owns: none may outlive it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // curl_easy_reset would clear these only at the next call, after body, headers and curlError are
  // gone.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  // Comes first: a stop must not pass for an unreachable endpoint, or call() would go on to the
  // next one.
  if (result == CURLE_ABORTED_BY_CALLBACK)
    return Outcome::kStopped;
  if (streaming) {
    // When onMessage ends the stream, libcurl reports a write error; ended shows that this was
    // asked for, so it counts as success.
    if (sink.ended || result == CURLE_OK)
      return Outcome::kOk;
    // Once a message came, the stream was open: its end is no reason to try another member.
    if (sink.messages > 0) {
      *why = std::string("the stream ended: ") +
             (curlError[0] ? curlError : curl_easy_strerror(result));
      return Outcome::kRefused;
    }
  }
  // Here no usable answer came (no connection, a time-out, an answer too large), so call() may try
  // another endpoint.
  if (result != CURLE_OK) {
    *why = curlError[0] ? curlError : curl_easy_strerror(result);
    return Outcome::kUnreachable;
  }
  if (status != 200) {
    *why = refusalText(status, answer, code);
    // A member without a leader, or one shutting down: another member may serve.
    if (*code == kUnavailable || status == 503)
      return Outcome::kUnreachable;
    return Outcome::kRefused;
  }
  *reply = nlohmann::json::parse(answer, nullptr, false);
  // The endpoint did answer with status 200, so this ends the call as a refusal, with the code
  // left at 0.
  if (reply->is_discarded()) {
    *why = "an answer that is not JSON";
    return Outcome::kRefused;
  }
  return Outcome::kOk;
}

}  // namespace lantra
}  // namespace tarvic
