/*
 * Keeps a directory of served names in etcd through its JSON gateway and reads it back. The host
 * side writes one key per name under a lease, so the keys go when the lease ends. When a call
 * fails, resync_ marks that etcd may differ from names_ and removed_, and the next add() or
 * keepAlive() puts it right through writeAll(). The client side reads names in batches or all at
 * once, and the watch turns etcd's event stream into changes, keeping in nextRevision_ where a
 * later run goes on.
 */
#include "directory.h"

#include <openssl/evp.h>

#include <algorithm>

#include "directoryKeys.h"
#include "etcdSession.h"

namespace tarvic {
namespace lantra {

namespace {

using nlohmann::json;

// etcd's gateway carries keys and values in base64.
std::string base64(const std::string& bytes) {
  // One byte more for the NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // One byte gives a buffer of 4 * ((1 + 2) / 3) + 1 = 5: four characters and the NUL, which the
  // returned length of 4 leaves out.
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(length, 0)));
  return out;
}

// Refuses a field that is no text, has a length that is not a multiple of 4 or does not decode;
// *bytes is then left as it was.
bool unbase64(const json& field, std::string* bytes) {
  if (!field.is_string())
    return false;
  const std::string& text = field.get_ref<const std::string&>();
  if (text.size() % 4 != 0)
    return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0)
    return false;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  std::size_t padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2
                        : !text.empty() && text.back() == '='            ? 1
                                                                         : 0;
  // "YQ==" decodes to a length of 3 with a padding of 2, so one byte is kept.
  out.resize(static_cast<std::size_t>(length) - padding);
  *bytes = std::move(out);
  return true;
}

// Anything unreadable or out of range becomes 0, which callers take as absent: no lease id, no
// time left, no revision.
std::int64_t number(const json& field) {
  // The gateway writes 64-bit numbers as text.
  try {
    if (field.is_string())
      return std::stoll(field.get<std::string>());
    if (field.is_number_integer())
      return field.get<std::int64_t>();
  } catch (const std::exception&) {
  }
  return 0;
}

bool parseEntry(const std::string& value, DirectoryEntry* entry) {
  // With exceptions turned off, bad JSON gives a discarded value, which is no object and so fails
  // the test below.
  auto parsed = json::parse(value, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("address") || !parsed["address"].is_string() ||
      !parsed.contains("port") || !parsed["port"].is_number_integer()) {
    return false;
  }
  entry->address = parsed["address"].get<std::string>();
  entry->port = parsed["port"].get<int>();
  // The server id is optional: without a text field "server" the entry still counts, with id 0.
  // Text that is no number refuses the entry.
  entry->serverId = 0;
  if (parsed.contains("server") && parsed["server"].is_string()) {
    try {
      entry->serverId = std::stoull(parsed["server"].get<std::string>());
    } catch (const std::exception&) {
      return false;
    }
  }
  return entry->port > 0 && entry->port < 65536 && !entry->address.empty();
}

// The entries of a range's answer.
std::vector<DirectoryEntry> entriesOf(const json& range) {
  std::vector<DirectoryEntry> entries;
  if (!range.is_object() || !range.contains("kvs") || !range["kvs"].is_array())
    return entries;
  // Each entry is paired with its key's create_revision, which stays the same when the host writes
  // the key again, so a rewrite on a living lease does not cost a host its place.
  std::vector<std::pair<std::int64_t, DirectoryEntry>> made;
  for (const auto& kv : range["kvs"]) {
    std::string value;
    DirectoryEntry entry;
    if (kv.is_object() && kv.contains("value") && unbase64(kv["value"], &value) &&
        parseEntry(value, &entry)) {
      made.emplace_back(kv.contains("create_revision") ? number(kv["create_revision"]) : 0,
                        std::move(entry));
    }
  }
  // The host that registered first comes first, so that every client keeps the same one, and
  // a second host starting later never takes a name from the first.
  std::stable_sort(made.begin(), made.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : made)
    entries.push_back(std::move(entry.second));
  return entries;
}

// A reply without a readable revision gives 0, which DirectoryWatch takes as "from now on". With
// revision 40 in the reply, a watch from 41 follows it without a gap.
std::int64_t revisionOf(const json& reply) {
  if (!reply.contains("header") || !reply["header"].is_object() ||
      !reply["header"].contains("revision")) {
    return 0;
  }
  return number(reply["header"]["revision"]);
}

// The name of a key under prefix, and (when entry is given) the address and port the key
// ends in.
bool nameOfKey(const std::string& key, const std::string& prefix, std::string* name,
               DirectoryEntry* entry) {
  // The first '/' after the prefix ends the name, so an escaped name must not hold one. With
  // prefix "/p/" and key "/p/a/h", slash is 4 and the name is the one character from 3.
  std::size_t slash = key.find('/', prefix.size());
  if (key.compare(0, prefix.size(), prefix) != 0 || slash == std::string::npos ||
      !unescapeKeySegment(key.substr(prefix.size(), slash - prefix.size()), name)) {
    return false;
  }
  if (!entry)
    return true;
  std::string hostPort;
  if (!unescapeKeySegment(key.substr(slash + 1), &hostPort))
    return false;
  // The last colon divides address and port, since an IPv6 address has colons of its own:
  // "[::1]:5075" gives "[::1]" and 5075, and the brackets are then taken off.
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos)
    return false;
  std::string address = hostPort.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  entry->address = address;
  // Wrapping the text as JSON lets number() read it; a port that is no number becomes 0 and does
  // not refuse the key.
  entry->port = static_cast<int>(number(json(hostPort.substr(colon + 1))));
  entry->serverId = 0;
  return true;
}

}  // namespace

// --- the host side ---------------------------------------------------------------------

DirectoryHost::DirectoryHost(DirectorySettings settings, DirectoryEntry self, int ttlSeconds)
    : session_(new EtcdSession(std::move(settings))),
      self_(std::move(self)),
      ttlSeconds_(std::max(ttlSeconds, 1)) {
  // The value is the same under each key, so it is built once. The server id goes as text, the
  // form parseEntry() reads. Invalid UTF-8 in the address is replaced, where dump() would
  // otherwise throw.
  value_ = json{{"address", self_.address},
                {"port", self_.port},
                {"server", std::to_string(self_.serverId)}}
               .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Defined here because unique_ptr needs the complete EtcdSession to delete it, and the header only
// declares that class.
DirectoryHost::~DirectoryHost() = default;

// The key holds both name and host, so two hosts serving one name write two keys and neither
// overwrites the other.
std::string DirectoryHost::keyOf(const std::string& name) const {
  return session_->settings().prefix + escapeKeySegment(name) + '/' +
         escapeKeySegment(hostPortText(self_.address, self_.port));
}

void DirectoryHost::stop() {
  session_->stop();
}

// A failed call leaves lease_ as it was; an answer without an id sets it to 0, the mark for "no
// lease".
bool DirectoryHost::grant(std::string* error) {
  json reply;
  if (!session_->call("/v3/lease/grant", json{{"TTL", ttlSeconds_}}, &reply, error)) {
    return false;
  }
  lease_ = reply.contains("ID") ? number(reply["ID"]) : 0;
  if (lease_ == 0) {
    *error = "directory: a lease was granted without an id";
    return false;
  }
  return true;
}

// Writes in batches of maxTxnOps: 300 names at 128 make transactions of 128, 128 and 44. Each is
// atomic but the whole is not, so a failure can leave earlier batches written; writing them again
// does no harm.
bool DirectoryHost::write(const std::vector<std::string>& names, std::string* error, int* code) {
  std::string lease = std::to_string(lease_);
  std::string value = base64(value_);
  // At least 1, as a batch of 0 would keep the loop at the same name for ever.
  std::size_t batch = std::max<std::size_t>(session_->settings().maxTxnOps, 1);
  for (std::size_t first = 0; first < names.size(); first += batch) {
    json operations = json::array();
    for (std::size_t i = first; i < std::min(names.size(), first + batch); ++i) {
      operations.push_back(
          {{"request_put",
            {{"key", base64(keyOf(names[i]))}, {"value", value}, {"lease", lease}}}});
    }
    json reply;
    if (!session_->call("/v3/kv/txn", json{{"success", operations}}, &reply, error, code)) {
      return false;
    }
  }
  return true;
}

// Each delete names one exact key, so other hosts' keys for the same name stay. etcd does not
// treat a missing key as an error, so a delete may be repeated.
bool DirectoryHost::deleteKeys(const std::vector<std::string>& names, std::string* error) {
  std::size_t batch = std::max<std::size_t>(session_->settings().maxTxnOps, 1);
  for (std::size_t first = 0; first < names.size(); first += batch) {
    json operations = json::array();
    for (std::size_t i = first; i < std::min(names.size(), first + batch); ++i) {
      operations.push_back({{"request_delete_range", {{"key", base64(keyOf(names[i]))}}}});
    }
    json reply;
    if (!session_->call("/v3/kv/txn", json{{"success", operations}}, &reply, error)) {
      return false;
    }
  }
  return true;
}

// Brings etcd in line with names_ and removed_. resync_ is set first and cleared at the end, so
// that each early return leaves the work to be done again by a later call.
bool DirectoryHost::writeAll(std::string* error) {
  resync_ = true;
  if (lease_ == 0 && !grant(error))
    return false;
  // Deletes can go before writes because the two sets share no name: add() takes a name out of
  // removed_, and remove() takes it out of names_.
  if (!removed_.empty()) {
    if (!deleteKeys(std::vector<std::string>(removed_.begin(), removed_.end()), error)) {
      return false;
    }
    removed_.clear();
  }
  std::vector<std::string> all(names_.begin(), names_.end());
  int code = 0;
  if (!write(all, error, &code)) {
    // A put that names an ended lease fails as not found. Other failures keep the lease and wait
    // for the next try; this one is tried once more on a new lease.
    if (code != EtcdSession::kNotFound)
      return false;
    // The lease has ended while the directory was away: a new one.
    lease_ = 0;
    if (!grant(error) || !write(all, error, &code))
      return false;
  }
  resync_ = false;
  return true;
}

// Names are recorded before etcd is called, so a failure does not lose them.
bool DirectoryHost::add(const std::vector<std::string>& names, std::string* error) {
  for (const auto& name : names) {
    names_.insert(name);
    removed_.erase(name);
  }
  if (lease_ == 0 || resync_)
    return writeAll(error);
  int code = 0;
  if (write(names, error, &code))
    return true;
  // The ended lease took this host's earlier keys with it, so writing just the new names would not
  // be enough.
  if (code == EtcdSession::kNotFound) {
    lease_ = 0;
    return writeAll(error);
  }
  resync_ = true;
  return false;
}

bool DirectoryHost::remove(const std::string& name, std::string* error) {
  // A name that is not registered needs no call and counts as removed.
  if (names_.erase(name) == 0)
    return true;
  // Without a lease nothing of this host is in the directory.
  if (lease_ == 0)
    return true;
  if (deleteKeys({name}, error))
    return true;
  // The name has already left names_, so it is kept here for writeAll() to delete its key later.
  removed_.insert(name);
  resync_ = true;
  return false;
}

// Also makes the first registration: without a lease it goes straight to writeAll(), which grants
// one even when there are no names yet.
bool DirectoryHost::keepAlive(std::string* error) {
  if (lease_ == 0)
    return writeAll(error);
  json reply;
  if (!session_->call("/v3/lease/keepalive", json{{"ID", std::to_string(lease_)}}, &reply, error)) {
    // The lease may run out before the next successful call, so everything is to be written again
    // then.
    resync_ = true;
    return false;
  }
  // A stream's answer: {"result": ...}, or {"error": ...} with status 200.
  if (!reply.contains("result")) {
    std::string why = "an answer without a result";
    if (reply.contains("error") && reply["error"].is_object() &&
        reply["error"].contains("message") && reply["error"]["message"].is_string()) {
      why = reply["error"]["message"].get<std::string>();
    }
    *error = "directory: lease keep-alive: " + why;
    resync_ = true;
    return false;
  }
  const json& result = reply["result"];
  // etcd answers for an unknown lease with a TTL of 0, which the gateway's JSON may leave out;
  // both read as ended here.
  if (!result.contains("TTL") || number(result["TTL"]) <= 0) {
    // The lease has ended, and with it every key of this host.
    lease_ = 0;
    removed_.clear();
    return writeAll(error);
  }
  return resync_ ? writeAll(error) : true;
}

// A lease that etcd no longer knows counts as revoked. Any other failure keeps lease_, so the call
// can be repeated. names_ is kept in either case, which lets a later add() or keepAlive() register
// everything again.
bool DirectoryHost::revoke(double timeoutSeconds, std::string* error) {
  if (lease_ == 0)
    return true;
  json reply;
  int code = 0;
  EtcdCallOptions options;
  options.timeoutSeconds = timeoutSeconds;
  options.evenWhenStopped = true;
  if (!session_->call("/v3/lease/revoke", json{{"ID", std::to_string(lease_)}}, &reply, error,
                      &code, options) &&
      code != EtcdSession::kNotFound) {
    return false;
  }
  lease_ = 0;
  resync_ = false;
  removed_.clear();
  return true;
}

// --- the client side -------------------------------------------------------------------

DirectoryClient::DirectoryClient(DirectorySettings settings)
    : session_(new EtcdSession(std::move(settings))) {}

DirectoryClient::~DirectoryClient() = default;

void DirectoryClient::stop() {
  session_->stop();
}

bool DirectoryClient::lookup(const std::vector<std::string>& names,
                             std::vector<std::vector<DirectoryEntry>>* found, std::string* error) {
  // Sized before the first call, so (*found)[i] exists for each name even when a request fails.
  found->assign(names.size(), {});
  const std::string& prefix = session_->settings().prefix;
  std::size_t batch = std::max<std::size_t>(session_->settings().maxTxnOps, 1);
  for (std::size_t first = 0; first < names.size(); first += batch) {
    std::size_t end = std::min(names.size(), first + batch);
    json operations = json::array();
    for (std::size_t i = first; i < end; ++i) {
      // The closing '/' belongs to the range: a look-up of "ab" must not also find "abc".
      std::string key = prefix + escapeKeySegment(names[i]) + '/';
      operations.push_back(
          {{"request_range", {{"key", base64(key)}, {"range_end", base64(prefixRangeEnd(key))}}}});
    }
    json reply;
    if (!session_->call("/v3/kv/txn", json{{"success", operations}}, &reply, error)) {
      return false;
    }
    // Answers are matched to names by position alone, so a different count would give names the
    // wrong hosts. With batches of 2, names[3] reads the second reply's responses[1].
    if (!reply.contains("responses") || !reply["responses"].is_array() ||
        reply["responses"].size() != end - first) {
      *error = "directory: a look-up answered with a different number of ranges";
      return false;
    }
    for (std::size_t i = first; i < end; ++i) {
      const json& response = reply["responses"][i - first];
      if (response.contains("response_range")) {
        (*found)[i] = entriesOf(response["response_range"]);
      }
    }
  }
  return true;
}

// Hosts of one name stand in the order of etcd's answer; they are not sorted by create_revision as
// in lookup().
bool DirectoryClient::lookupAll(std::map<std::string, std::vector<DirectoryEntry>>* found,
                                std::string* error, std::int64_t* revision) {
  found->clear();
  const std::string& prefix = session_->settings().prefix;
  json reply;
  if (!session_->call("/v3/kv/range",
                      json{{"key", base64(prefix)}, {"range_end", base64(prefixRangeEnd(prefix))}},
                      &reply, error)) {
    return false;
  }
  if (revision)
    *revision = revisionOf(reply);
  // The gateway leaves out an empty list, so an answer without "kvs" is an empty directory and no
  // failure.
  if (!reply.contains("kvs") || !reply["kvs"].is_array())
    return true;
  for (const auto& kv : reply["kvs"]) {
    std::string key, value, name;
    DirectoryEntry entry;
    // One unreadable key or value is passed over, so that it does not hide the other hosts. The
    // key gives the name, the value the entry.
    if (!kv.is_object() || !kv.contains("key") || !unbase64(kv["key"], &key) ||
        !kv.contains("value") || !unbase64(kv["value"], &value) ||
        !nameOfKey(key, prefix, &name, nullptr) || !parseEntry(value, &entry)) {
      continue;
    }
    (*found)[name].push_back(std::move(entry));
  }
  return true;
}

// --- the watch -------------------------------------------------------------------------

DirectoryWatch::DirectoryWatch(DirectorySettings settings, std::int64_t fromRevision)
    : session_(new EtcdSession(std::move(settings))), nextRevision_(fromRevision) {}

DirectoryWatch::~DirectoryWatch() = default;

void DirectoryWatch::stop() {
  session_->stop();
}

namespace {

// The text of a stream message that is no result.
std::string streamError(const json& message) {
  // An error comes either inside an "error" object or as a bare "message"; both forms are tried
  // before the general text.
  if (message.contains("error") && message["error"].is_object() &&
      message["error"].contains("message") && message["error"]["message"].is_string()) {
    return message["error"]["message"].get<std::string>();
  }
  if (message.contains("message") && message["message"].is_string()) {
    return message["message"].get<std::string>();
  }
  return "a watch message without a result";
}

}  // namespace

// Blocks in stream(), which hands each message to onMessage; a false from there ends the watch
// with its reason in why. run() itself returns false in every case, as even an orderly end is one
// the caller has to act on.
bool DirectoryWatch::run(const std::function<void(const DirectoryChange&)>& onChange,
                         std::string* error) {
  const std::string& prefix = session_->settings().prefix;
  // prev_kv asks etcd to send the old value along, since a delete event's own kv has none.
  json create = {
      {"key", base64(prefix)}, {"range_end", base64(prefixRangeEnd(prefix))}, {"prev_kv", true}};
  if (nextRevision_ > 0)
    create["start_revision"] = std::to_string(nextRevision_);
  std::string why;
  auto onMessage = [&](const json& message) {
    if (!message.contains("result") || !message["result"].is_object()) {
      why = streamError(message);
      return false;
    }
    const json& result = message["result"];
    if (result.contains("compact_revision") && number(result["compact_revision"]) > 0) {
      why = "changes before revision " + std::to_string(number(result["compact_revision"])) +
            " are compacted; look the names up again";
      // Asking for the same revision again would fail again; 0 leaves start_revision out of the
      // next run.
      nextRevision_ = 0;
      return false;
    }
    if (result.contains("canceled") && result["canceled"] == true) {
      why = "etcd ended the watch";
      return false;
    }
    // Messages without events, such as the one confirming the watch, are normal and the stream
    // goes on.
    if (!result.contains("events") || !result["events"].is_array())
      return true;
    for (const auto& event : result["events"]) {
      if (!event.is_object() || !event.contains("kv") || !event["kv"].is_object())
        continue;
      const json& kv = event["kv"];
      // start_revision is inclusive: after a change at revision 57 the next run asks from 58. This
      // comes before the key is read, so an unreadable event is not asked for again.
      if (kv.contains("mod_revision"))
        nextRevision_ = number(kv["mod_revision"]) + 1;
      DirectoryChange change;
      // The gateway may leave out the type of a put, its default value, so whatever is not
      // "DELETE" counts as present.
      change.present = !(event.contains("type") && event["type"] == "DELETE");
      std::string key, value;
      if (!kv.contains("key") || !unbase64(kv["key"], &key) ||
          !nameOfKey(key, prefix, &change.name, &change.entry)) {
        continue;
      }
      // A deleted key's value is in the event's copy of the key before it.
      const json* held = &kv;
      if (!change.present)
        held = event.contains("prev_kv") ? &event["prev_kv"] : nullptr;
      // The value is preferred because it has the server id. Without a readable one, change.entry
      // keeps the address and port taken from the key, with id 0.
      DirectoryEntry entry;
      if (held && held->contains("value") && unbase64((*held)["value"], &value) &&
          parseEntry(value, &entry)) {
        change.entry = entry;
      }
      // An exception must not cross libcurl, which called this.
      try {
        onChange(change);
      } catch (const std::exception& e) {
        why = std::string("the watch's call-back failed: ") + e.what();
        return false;
      }
    }
    return true;
  };
  // When stream() itself fails, its own text in *error stands; why is used when the stream ended
  // otherwise.
  if (!session_->stream("/v3/watch", json{{"create_request", create}}, onMessage, error)) {
    return false;
  }
  *error = "directory: watch: " + (why.empty() ? std::string("the stream ended") : why);
  return false;
}

}  // namespace lantra
}  // namespace tarvic
