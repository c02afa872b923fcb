/*
 * Decides for each key whether a log line is written or only counted. allow() uses up the key's
 * burst, then counts; due() turns the counts into summary lines and drops idle entries, which is
 * what renews a burst. Both work on one table under one mutex.
 */
#include "netLogLimit.h"

namespace tarvic {
namespace lantra {

namespace {

const char* const kOthers = "other peers";

double secondsBetween(LogLimit::Clock::time_point from, LogLimit::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

LogLimit::LogLimit(std::size_t burst, std::size_t maxKeys, double forgetAfter)
    : burst_(burst), maxKeys_(maxKeys), forgetAfter_(forgetAfter) {}

bool LogLimit::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = peers_.find(key);
  if (found == peers_.end()) {
    const bool room = peers_.size() < maxKeys_;
    // Once the table is full, emplace may return the shared entry already there, so the map never
    // exceeds maxKeys_ + 1 entries.
    found = peers_.emplace(room ? key : std::string(kOthers), Peer()).first;
    // Set only on a fresh entry: restarting the shared one for each new key would keep postponing
    // its summary.
    if (found->second.told == Clock::time_point())
      found->second.told = now;
  }
  Peer& peer = found->second;
  peer.last = now;
  if (peer.shown < burst_) {
    ++peer.shown;
    return true;
  }
  ++peer.hidden;
  ++suppressed_;
  return false;
}

std::vector<std::string> LogLimit::due(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    if (peer.hidden > 0 && secondsBetween(peer.told, now) >= 1.0) {
      lines.push_back(it->first + ": " + std::to_string(peer.hidden) + " more refusal" +
                      (peer.hidden == 1 ? "" : "s") + " not shown");
      peer.hidden = 0;
      peer.told = now;
    }
    // An entry with untold lines stays, so its count is not lost.
    if (peer.hidden == 0 && secondsBetween(peer.last, now) >= forgetAfter_)
      it = peers_.erase(it);
    else
      ++it;
  }
  return lines;
}

std::uint64_t LogLimit::suppressed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return suppressed_;
}

std::string peerHost(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') {
    const std::string::size_type close = peer.find(']');
    // "[::1]:80" has its bracket at 4, so three characters from 1 give "::1".
    return close == std::string::npos ? peer : peer.substr(1, close - 1);
  }
  const std::string::size_type colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace lantra
}  // namespace tarvic
