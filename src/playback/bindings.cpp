/*
 * Swaps whole tables of bindings under a running reader and frees the old ones later. A change
 * edits a copy of the current table and hands it to publish, so a reader sees either the old table
 * or the new one, never a mix. Tables hold plain pointers, while owned_ keeps the bindings alive.
 * Each publish ends in reclaim, which does nothing while a snapshot is open.
 */
#include "playback/bindings.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vh {

double velocityGain(double gain, double curve, int32_t level) {
    // Tested before the level, so with curve 0 even level 0 gives the full gain.
    if (curve == 0) return gain;
    if (level <= 0) return 0;
    if (level >= kMaxLevel) return gain;
    // With gain 0.8 and curve 2, level 50 gives 0.8 * 0.5^2 = 0.2.
    return gain * std::pow(static_cast<double>(level) / kMaxLevel, curve);
}

void prepareGains(binding& b) {
    for (int32_t level = 0; level <= kMaxLevel; ++level)
        b.GainAt[static_cast<size_t>(level)] = velocityGain(b.Gain, b.Curve, level);
}

BindingTable::BindingTable() : table_(std::make_unique<Table>()) {
    table_->fill(nullptr);
    current_.store(table_.get(), std::memory_order_seq_cst);
}

BindingTable::~BindingTable() = default;

void BindingTable::publish(std::unique_ptr<Table> next) {
    current_.store(next.get(), std::memory_order_seq_cst);
    // A snapshot begun before the store may still point at the old table, so it is parked here,
    // not freed.
    retired_.push_back(std::move(table_));
    table_ = std::move(next);
    reclaim();
}

void BindingTable::bind(std::unique_ptr<binding> b) {
    const int position = b->Position;
    if (position < 1 || position > kBindingPositions) return;
    // Room first, so that nothing can fail once the new table is out.
    owned_.reserve(owned_.size() + 1);
    retired_.reserve(retired_.size() + 1);
    auto next = std::make_unique<Table>(*table_);
    (*next)[static_cast<size_t>(position - 1)] = b.get();
    owned_.push_back(std::move(b));
    publish(std::move(next));
}

void BindingTable::unbind(int position) {
    if (position < 0 || position > kBindingPositions) return;
    retired_.reserve(retired_.size() + 1);
    auto next = std::make_unique<Table>(*table_);
    if (position == 0)
        next->fill(nullptr);
    else
        (*next)[static_cast<size_t>(position - 1)] = nullptr;
    publish(std::move(next));
}

void BindingTable::reclaim() {
    // The new table went out (seq_cst) before this load: with no snapshot
    // open now, every later one sees the new table, and no snapshot is left
    // that could take a binding the table no longer holds.
    if (readers_.load(std::memory_order_seq_cst) != 0) return;
    retired_.clear();
    const Table& now = *table_;
    auto unreachable = [&](const std::unique_ptr<binding>& b) {
        if (std::find(now.begin(), now.end(), b.get()) != now.end()) return false;
        // Acquire pairs with the release in binding::release, so the last user's reads are over
        // before the binding is deleted.
        return b->Users.load(std::memory_order_acquire) == 0;
    };
    owned_.erase(std::remove_if(owned_.begin(), owned_.end(), unreachable), owned_.end());
}

BindingTable::Snapshot::Snapshot(const BindingTable& t) : t_(t) {
    // Count first, then load: the other way round, reclaim could see no readers and free the table
    // between the two steps.
    t_.readers_.fetch_add(1, std::memory_order_seq_cst);
    table_ = t_.current_.load(std::memory_order_seq_cst);
}

BindingTable::Snapshot::~Snapshot() {
    t_.readers_.fetch_sub(1, std::memory_order_seq_cst);
}

const binding* BindingTable::Snapshot::at(int position) const {
    if (position < 1 || position > kBindingPositions) return nullptr;
    return (*table_)[static_cast<size_t>(position - 1)];
}

} // namespace vh
