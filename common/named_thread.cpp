#include "common/named_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>

#include "common/log.h"

namespace kelvarin::common {
namespace {

// The kernel keeps 16 bytes of a thread name, the terminating NUL included.
constexpr size_t kOsNameMax = 15;

struct Registry {
  std::mutex mu;
  std::list<NamedThreadInfo> threads;
};

Registry& registry() {
  static Registry* r = new Registry();  // leaked: threads outlive static destruction
  return *r;
}

// The calling thread's entry; removed when the thread exits.
struct Registration {
  bool active = false;
  std::list<NamedThreadInfo>::iterator it;
  std::string name;

  ~Registration() {
    if (!active) return;
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    r.threads.erase(it);
  }
};

thread_local Registration t_registration;

// The first 15 bytes, backed off to a UTF-8 character boundary.
std::string os_name(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  size_t n = kOsNameMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

}  // namespace

std::string current_thread_name() { return t_registration.name; }

void set_current_thread_name(std::string_view name) {
  Registration& reg = t_registration;
  reg.name = std::string(name);
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    if (reg.active) {
      reg.it->name = reg.name;
    } else {
      reg.it = r.threads.insert(r.threads.end(), NamedThreadInfo{::gettid(), reg.name});
      reg.active = true;
    }
  }
  ::pthread_setname_np(::pthread_self(), os_name(name).c_str());
}

std::vector<NamedThreadInfo> named_threads() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  return {r.threads.begin(), r.threads.end()};
}

namespace thread_detail {

void run_named(const std::string& name, const std::function<void()>& body) {
  set_current_thread_name(name);
  body();
}

void abort_spawn(std::string_view what, std::string_view reason) {
  std::string line(what);
  line += ": ";
  line += reason;
  write_stderr_line(line);
  std::abort();
}

}  // namespace thread_detail
}  // namespace kelvarin::common
