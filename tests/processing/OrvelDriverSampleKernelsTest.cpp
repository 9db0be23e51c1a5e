#include "OrvelDriverSampleKernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using Kernels = OrvelDriverSampleKernels;

namespace {

// Lengths around every vector width and block size, and a long ragged one.
std::vector<int> lengths()
{
    std::vector<int> result;
    for (int n = 0; n <= 40; ++n)
        result.push_back(n);
    result.push_back(1027);
    return result;
}

struct Inputs
{
    explicit Inputs(int n) : pixels(2 * n), other(2 * n), offsets(n), gradients(n), floats(2 * n)
    {
        std::mt19937 generator(unsigned(n) + 5);
        std::uniform_real_distribution<double> value(-1000.0, 66000.0);
        for (double& v : pixels)
            v = value(generator);
        for (double& v : other)
            v = value(generator) / 7;
        for (int i = 0; i < n; ++i) {
            offsets[i] = float(value(generator) / 100);
            gradients[i] = float(value(generator) / 30000);
        }
        for (float& v : floats)
            v = float(value(generator));
        // Resampling never reads past the last pixel: the lower index stops
        // one before it.
        std::uniform_int_distribution<int> index(0, n > 1 ? n - 2 : 0);
        std::uniform_real_distribution<double> weight(0.0, 1.0);
        for (int i = 0; n > 1 && i < n; ++i) {
            lower.push_back(2 * index(generator));
            weights.push_back(weight(generator));
        }
    }

    std::vector<double> pixels;
    std::vector<double> other;
    std::vector<float> offsets;
    std::vector<float> gradients;
    std::vector<float> floats;
    // Offsets of the lower pixels' real parts: twice their indices.
    std::vector<std::uint32_t> lower;
    std::vector<double> weights;
};

// What every kernel of one form makes of the inputs, side by side.
struct Outputs
{
    std::vector<double> added;
    std::vector<double> subtracted;
    std::vector<double> calibrated;
    std::vector<float> narrowed;
    std::vector<double> widened;
    std::vector<float> resampled;
};

Outputs run(const Inputs& in, Kernels::Form form)
{
    const int n = int(in.offsets.size());
    Outputs out;
    out.added = in.pixels;
    Kernels::add(out.added.data(), in.other.data(), 2 * n, form);
    out.subtracted = in.pixels;
    Kernels::subtract(out.subtracted.data(), in.other.data(), 2 * n, form);
    out.calibrated = in.pixels;
    Kernels::calibrate(out.calibrated.data(), in.offsets.data(), in.gradients.data(), n, form);
    out.narrowed.assign(2 * n, -1.0f);
    Kernels::narrow(in.pixels.data(), out.narrowed.data(), 2 * n, form);
    out.widened.assign(2 * n, -1.0);
    Kernels::widenScaled(in.floats.data(), out.widened.data(), 2 * n, 1.0 / 3.0, form);
    out.resampled.assign(2 * in.lower.size(), -1.0f);
    Kernels::resample(in.pixels.data(), in.lower.data(), in.weights.data(), out.resampled.data(),
                      int(in.lower.size()), form);
    return out;
}

} // namespace

TEST(SampleKernelsTest, PortableFormFollowsTheFormulas)
{
    for (int n : lengths()) {
        SCOPED_TRACE(n);
        const Inputs in(n);
        const Outputs out = run(in, Kernels::Portable);
        // Exact: every build rounds each step to double (the 32-bit one
        // computes with SSE2, not with the x87's wider registers).
        for (int i = 0; i < 2 * n; ++i) {
            EXPECT_EQ(out.added[i], in.pixels[i] + in.other[i]);
            EXPECT_EQ(out.subtracted[i], in.pixels[i] - in.other[i]);
            EXPECT_EQ(out.narrowed[i], float(in.pixels[i]));
            EXPECT_EQ(out.widened[i], double(in.floats[i]) * (1.0 / 3.0));
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(out.calibrated[2 * i], (in.pixels[2 * i] + double(in.offsets[i])) * double(in.gradients[i]));
            EXPECT_EQ(out.calibrated[2 * i + 1], 0.0);
        }
        for (size_t i = 0; i < in.lower.size(); ++i) {
            const double low = in.pixels[in.lower[i]];
            const double high = in.pixels[in.lower[i] + 2];
            EXPECT_EQ(out.resampled[2 * i], float(low + (high - low) * in.weights[i]));
            EXPECT_EQ(out.resampled[2 * i + 1], 0.0f);
        }
    }
}

// The vector forms must give bit for bit what the portable one gives, for
// every length: results may not depend on the processor a run happens on.
TEST(SampleKernelsTest, VectorFormsMatchThePortableForm)
{
    EXPECT_TRUE(Kernels::isAvailable(Kernels::bestForm()));
    for (Kernels::Form form : {Kernels::SSE2, Kernels::AVX2, Kernels::AVX512}) {
        if (!Kernels::isAvailable(form))
            continue;
        for (int n : lengths()) {
            SCOPED_TRACE(testing::Message() << "form " << form << ", " << n << " pixels");
            const Inputs in(n);
            const Outputs expected = run(in, Kernels::Portable);
            const Outputs actual = run(in, form);
            EXPECT_EQ(actual.added, expected.added);
            EXPECT_EQ(actual.subtracted, expected.subtracted);
            EXPECT_EQ(actual.calibrated, expected.calibrated);
            EXPECT_EQ(actual.narrowed, expected.narrowed);
            EXPECT_EQ(actual.widened, expected.widened);
            EXPECT_EQ(actual.resampled, expected.resampled);
        }
    }
}
