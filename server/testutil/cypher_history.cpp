/*
 * Clients issue calls through `run_call`, which stamps each with its send and reply times, and
 * store the results in a `History` that threads may share. Once all calls have ended,
 * `check_history` takes a copy of them with the final counter values and examines each counter
 * separately. It first bounds the final value by the weights applied, then checks the values
 * handed out, then compares calls in real time. The checks assume counters that start at 0 and
 * never decrease.
 */
#include "server/testutil/cypher_history.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace kelvarin::server::testing {

void History::add(HistoryCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on adding.
std::vector<HistoryCall> History::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

HistoryCall run_call(v1::QueryService::Stub& stub, HistoryCall call, const std::string& query,
                     const std::vector<std::pair<std::string, std::string>>& params,
                     const CallOptions& options) {
  v1::CypherRequest req;
  req.set_query(query);
  req.set_request_id(options.request_id);
  req.set_consistency(options.consistency);
  req.set_stale_max_lag_ms(options.stale_max_lag_ms);
  for (const auto& [name, value] : params) {
    (*req.mutable_params()->mutable_fields())[name].set_string_value(value);
  }
  call.request_id = options.request_id;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options.deadline);
  v1::CypherResponse resp;
  // Declared after `ctx` so that it is destroyed, and thereby joined, first; the thread uses `ctx`
  // by reference. The join also means that a call with `cancel_after` returns no sooner than that
  // delay, even when the answer came earlier.
  std::jthread canceller;
  // Taken before the request can leave, as `replied` is taken after the answer is in, so the
  // interval encloses all the server did. A later `called` or an earlier `replied` could make
  // overlapping calls look ordered and yield false findings.
  call.called = HistoryClock::now();
  if (options.cancel_after) {
    canceller = std::jthread([&ctx, after = *options.cancel_after] {
      std::this_thread::sleep_for(after);
      ctx.TryCancel();
    });
  }
  grpc::Status st = stub.ExecuteCypher(&ctx, req, &resp);
  call.replied = HistoryClock::now();
  call.code = st.error_code();
  call.message = st.error_message();
  // An answer of another shape leaves `value` as the caller passed it, normally unset, and the
  // checker decides whether that is a finding.
  if (st.ok() && resp.rows_size() > 0 && resp.rows(0).values_size() > 0 &&
      resp.rows(0).values(0).kind_case() == v1::PValue::kIntValue) {
    call.value = resp.rows(0).values(0).int_value();
  }
  return call;
}

bool outcome_unknown(grpc::StatusCode code) {
  return code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED ||
         code == grpc::StatusCode::UNAVAILABLE;
}

namespace {

std::string describe(const HistoryCall& c) {
  return fmt::format("client {} {} of counter {} (request id '{}'): code {} '{}', value {}",
                     c.client, c.kind == HistoryCall::Kind::Increment ? "increment" : "read",
                     c.counter, c.request_id, static_cast<int>(c.code), c.message,
                     c.value ? std::to_string(*c.value) : "none");
}

}  // namespace

// The index into `finals` is the counter number; calls on a counter outside that range are not
// examined.
std::vector<std::string> check_history(const std::vector<HistoryCall>& calls,
                                       const std::vector<int64_t>& finals) {
  std::vector<std::string> findings;
  for (size_t counter = 0; counter < finals.size(); ++counter) {
    const int64_t final_value = finals[counter];
    std::vector<const HistoryCall*> mine;
    for (const auto& c : calls) {
      if (c.counter == static_cast<int>(counter)) mine.push_back(&c);
    }
    // Send order matters below: the front of each request id's list must be its first attempt.
    std::sort(mine.begin(), mine.end(),
              [](const HistoryCall* a, const HistoryCall* b) { return a->called < b->called; });

    // Each request id: its attempts in the order they were sent.
    std::map<std::string, std::vector<const HistoryCall*>> by_id;
    for (const HistoryCall* c : mine) {
      if (c->kind == HistoryCall::Kind::Increment) by_id[c->request_id].push_back(c);
    }
    // Weight of the request ids that were certainly applied, and of those that may have been. Each
    // id counts once, however often it was sent.
    int64_t known = 0, unknown = 0;
    std::set<const HistoryCall*> first_attempts;
    for (const auto& [id, attempts] : by_id) {
      first_attempts.insert(attempts.front());
      bool applied = false;
      for (const HistoryCall* a : attempts) {
        if (a->code == grpc::StatusCode::OK) {
          if (applied) findings.push_back("answered as applied again: " + describe(*a));
          if (!a->value)
            findings.push_back("an applied increment without its value: " + describe(*a));
          applied = true;
        } else if (a->code == grpc::StatusCode::ALREADY_EXISTS) {
          // A repeat answer proves that an earlier attempt was applied, which is impossible when
          // there was none.
          if (a == attempts.front()) {
            findings.push_back("a first call answered as a repeat: " + describe(*a));
          }
          applied = true;
        } else if (!outcome_unknown(a->code)) {
          findings.push_back("an increment failed: " + describe(*a));
        }
      }
      (applied ? known : unknown) += attempts.front()->weight;
    }
    // With one increment of 2 answered OK and one of 3 that timed out, the counter must end
    // between 2 and 5. Less means a lost increment, more a doubled one.
    if (final_value < known || final_value > known + unknown) {
      findings.push_back(fmt::format(
          "counter {} ends at {}, but {} was applied for certain and {} more may have been",
          counter, final_value, known, unknown));
    }

    // Values handed out by applied increments: each once, within what the counter reached.
    std::map<int64_t, const HistoryCall*> handed_out;
    for (const HistoryCall* c : mine) {
      if (c->kind != HistoryCall::Kind::Increment || c->code != grpc::StatusCode::OK || !c->value) {
        continue;
      }
      if (auto [it, fresh] = handed_out.emplace(*c->value, c); !fresh) {
        findings.push_back(fmt::format("value {} handed out twice: {} and {}", *c->value,
                                       describe(*it->second), describe(*c)));
      }
      // The counter starts at 0 and the answer includes the call's own weight, so the weight is
      // the smallest possible value.
      if (*c->value < c->weight || *c->value > final_value) {
        findings.push_back(fmt::format("a value the counter never held (it ends at {}): {}",
                                       final_value, describe(*c)));
      }
    }

    // Real time: a call sees at least every value answered before it was sent, and an
    // increment sent for the first time adds its weight on top (a retry may find part of its
    // script applied by the call it repeats: the chunks a kill did not cut off).
    std::vector<const HistoryCall*> answered;
    for (const HistoryCall* c : mine) {
      if (c->code == grpc::StatusCode::OK && c->value) answered.push_back(c);
    }
    std::sort(answered.begin(), answered.end(),
              [](const HistoryCall* a, const HistoryCall* b) { return a->replied < b->replied; });
    // Running maximum over the answers in reply order: values 3, 7, 5 give 3, 7, 7. Concurrent
    // calls may reply out of order, so the latest answer need not hold the highest value.
    std::vector<int64_t> highest(answered.size());
    for (size_t i = 0; i < answered.size(); ++i) {
      highest[i] = std::max(i ? highest[i - 1] : 0, *answered[i]->value);
    }
    for (const HistoryCall* c : mine) {
      if (c->kind == HistoryCall::Kind::Read && c->code == grpc::StatusCode::OK && !c->value) {
        findings.push_back("a read of an existing counter answered no value: " + describe(*c));
      }
      if (c->code != grpc::StatusCode::OK) {
        if (c->kind == HistoryCall::Kind::Read && !outcome_unknown(c->code)) {
          findings.push_back("a read failed: " + describe(*c));
        }
        continue;
      }
      if (!c->value) continue;
      // Finds the answers that came strictly before this call was sent, which relies on the sort
      // by `replied`. Calls that overlap are not compared, since either may have taken effect
      // first.
      const auto before =
          std::partition_point(answered.begin(), answered.end(),
                               [&](const HistoryCall* a) { return a->replied < c->called; });
      if (before == answered.begin()) continue;
      const int64_t seen = highest[static_cast<size_t>(before - answered.begin()) - 1];
      // If 7 was already answered, a first-time increment of 2 must return at least 9, while a
      // read or a retry must return at least 7.
      const int64_t least = first_attempts.contains(c) ? seen + c->weight : seen;
      if (*c->value < least) {
        findings.push_back(
            fmt::format("went back in time (value {} was answered before it was "
                        "sent): {}",
                        seen, describe(*c)));
      }
    }
  }
  return findings;
}

}  // namespace kelvarin::server::testing
