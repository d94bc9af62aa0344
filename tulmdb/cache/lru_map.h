// A bounded map that evicts its least recently used entry. Not thread-safe: callers lock.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelvarin::tulmdb {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruMap {
 public:
  // A capacity of 0 is taken as 1.
  explicit LruMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value of `key`, made most recently used; null when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Looks without changing the order.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces `key` as the most recently used entry. When that makes the map exceed its
  // capacity, the least recently used entry is removed and returned.
  std::optional<std::pair<K, V>> put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() <= capacity_) return std::nullopt;
    auto last = std::prev(order_.end());
    std::pair<K, V> evicted = std::move(*last);
    index_.erase(evicted.first);
    order_.erase(last);
    return evicted;
  }

  // Removes `key`; returns its value if it was present.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return order_.empty(); }

  // Entries from most to least recently used.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& kv : order_) f(kv.first, kv.second);
  }

 private:
  size_t capacity_;
  std::list<std::pair<K, V>> order_;  // front: most recently used
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

}  // namespace kelvarin::tulmdb
