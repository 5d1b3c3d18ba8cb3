#pragma once
// The buffer cycle's plain arrays of samples: one per opened input, filled
// from the driver's buffers for the detector pass, and one per opened
// output, written by the output pass and stored into the driver's buffers.
// Each array starts on a 64-byte boundary. Made by the command thread while
// no cycle runs; the cycle only fills them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vh {

class CycleArrays {
  public:
    // Room for `inputs` and `outputs` arrays of `frames` samples each (none
    // for a count or size below one). Allocates: only while no cycle runs.
    void prepare(int64_t inputs, int64_t outputs, int64_t frames);
    // Whether the arrays hold at least this layout.
    bool fit(int64_t inputs, int64_t outputs, int64_t frames) const noexcept {
        return inputs <= inputCount_ && outputs <= outputCount_ && frames <= frames_;
    }

    double* input(int64_t k) noexcept { return at(k); }
    double* output(int64_t k) noexcept { return at(inputCount_ + k); }
    // The inputs as a pass sees them: entry k is input(k), or null where
    // the pass has no samples of input k. The cycle sets the entries.
    const double** inputView() noexcept { return inputView_.data(); }
    // The output arrays in order.
    double* const* outputs() const noexcept { return outputArrays_.data(); }

  private:
    double* at(int64_t k) noexcept { return base_ + k * stride_; }

    std::vector<double> store_;
    double* base_ = nullptr; // the first 64-byte boundary in store_
    int64_t stride_ = 0;     // doubles from one array to the next
    int64_t inputCount_ = 0;
    int64_t outputCount_ = 0;
    int64_t frames_ = 0;
    std::vector<const double*> inputView_;
    std::vector<double*> outputArrays_;
};

} // namespace vh
