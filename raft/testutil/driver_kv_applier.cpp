/*
 * A key-value state machine whose state sits in a KvDurable shared with the test, under that
 * object's mutex. Each KvApplier works on the shared object, so a test can inspect results, hold
 * back apply() or inject failures while a node runs. snapshot() and restore() exchange a text
 * image: the applied index on the first line, then one "key=value" line per key.
 */
#include "raft/testutil/driver_kv_applier.h"

#include <fmt/core.h>

#include <sstream>

namespace kelvarin::raft::testutil {

void KvDurable::open_gate() {
  {
    std::lock_guard lk(mu);
    gate_open = true;
  }
  cv.notify_all();
}

void KvDurable::close_gate() {
  std::lock_guard lk(mu);
  gate_open = false;
}

KvState KvDurable::snapshot_state() {
  std::lock_guard lk(mu);
  return state;
}

// The reset covers the state and the data list; counters and lists such as `restores`, `reapplied`
// and `prepared` carry on across restarts.
KvApplier::KvApplier(std::shared_ptr<KvDurable> d) : d_(std::move(d)) {
  std::lock_guard lk(d_->mu);
  // A state machine without storage of its own starts empty.
  if (!d_->keeps_state) {
    d_->state = KvState{};
    d_->data.clear();
  }
}

uint64_t KvApplier::durable_applied_index() const {
  std::lock_guard lk(d_->mu);
  return d_->keeps_state ? d_->state.applied : 0;
}

std::expected<std::string, std::string> KvApplier::apply(const core::Entry& e) {
  std::unique_lock lk(d_->mu);
  // Waiting releases the mutex, so the test can still read the state or open the gate meanwhile.
  d_->cv.wait(lk, [&] { return d_->gate_open; });
  // Checked before anything changes, so a failed entry leaves the applied index where it was. Zero
  // turns the injection off.
  if (d_->fail_at != 0 && e.index == d_->fail_at) {
    return std::unexpected(fmt::format("injected failure at index {}", e.index));
  }
  if (e.index <= d_->state.applied) d_->reapplied.push_back(e.index);
  auto eq = e.data.find('=');
  // Splits at the first '=', so "a=b=c" stores "b=c" under "a". Data without '=' changes no key
  // but still advances the applied index.
  if (eq != std::string::npos) d_->state.kv[e.data.substr(0, eq)] = e.data.substr(eq + 1);
  d_->state.applied = e.index;
  d_->standing = 0;
  d_->state.order.push_back(e.index);
  d_->data.push_back(e.data);
  // The hook is copied and then called without the lock, because a hook that calls
  // snapshot_state() would otherwise deadlock on the mutex.
  auto hook = d_->on_apply;
  lk.unlock();
  if (hook) hook(e.index, e.data);
  return fmt::format("ok {}", e.index);
}

void KvApplier::prepare(const core::Entry& e) {
  std::lock_guard lk(d_->mu);
  d_->standing = e.index;
  d_->prepared.push_back(e.index);
}

void KvApplier::drop_prepared() {
  std::lock_guard lk(d_->mu);
  d_->standing = 0;
}

bool KvApplier::prepares_ahead() const {
  std::lock_guard lk(d_->mu);
  return d_->prepares;
}

std::expected<std::string, std::string> KvApplier::snapshot() {
  std::lock_guard lk(d_->mu);
  if (d_->fail_snapshots) return std::unexpected(std::string("injected snapshot failure"));
  // An applied index of 7 with a=1 gives "7\na=1\n". The map is ordered, so equal contents give
  // equal bytes.
  std::string out = fmt::format("{}\n", d_->state.applied);
  for (const auto& [k, v] : d_->state.kv) out += fmt::format("{}={}\n", k, v);
  return out;
}

std::expected<void, std::string> KvApplier::restore(std::string_view image) {
  std::istringstream in{std::string(image)};
  std::string line;
  // Parsed into a local first, so an empty image is refused without touching the shared state.
  KvState s;
  if (!std::getline(in, line)) return std::unexpected(std::string("empty image"));
  s.applied = std::stoull(line);
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) s.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::function<void()> hook;
  {
    std::lock_guard lk(d_->mu);
    d_->state = std::move(s);
    d_->standing = 0;
    ++d_->restores;
    hook = d_->on_restore;
  }
  if (hook) hook();
  return {};
}

}  // namespace kelvarin::raft::testutil
