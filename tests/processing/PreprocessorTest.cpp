/*
 * Tests the scan preprocessors (background subtraction, offset-then-gradient calibration, the
 * wavelength-to-wavenumber interpolator and the inverse FFT) against hand-worked values and
 * per-pixel reference formulas. Each preprocessor is set up from a FakeDocumentView through
 * updateSettings or applyCameraInfo, or directly through setBackground, setCalibration or
 * forceSettings. After that, preprocess rewrites a ComplexVector in place and preprocessInto
 * writes into another one. A failed set-up is reported as USBResult::Error, and a later preprocess
 * then throws OrvelDriverCalculationException. The helpers supply seeded random scans, a
 * double-precision inverse DFT and a 1024-pixel calibration.
 */
#include "OrvelDriverBackgroundSubtractPreprocessor.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCalibratePreprocessor.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverIFFTPreprocessor.h"
#include "OrvelDriverInterpolator.h"
#include "OrvelDriverSensorConfiguration.h"
#include "ProcessingFakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// Camera index every preprocessor is built for and the fake document is filled in at; tests that
// read the document only see that entry.
const int s_camera = 2;

// Largest modulus in the vector, or 0 for an empty one; the FFT tests scale their tolerances by
// it.
double maxAbs(const ComplexVector& v)
{
    double m = 0.0;
    for (const Complex& z : v)
        m = std::max(m, std::abs(z));
    return m;
}

// The normalised inverse DFT, straight from its definition, in double precision.
ComplexVector referenceInverseDft(const ComplexVector& x)
{
    // O(n^2) definition: result[k] = (1/n) * sum_j x[j] * e^(+2 pi i j k / n), with the plus sign
    // of the inverse transform.
    const int n = x.count();
    // The table holds only n twiddles because e^(2 pi i jk/n) repeats with period n in jk. For n =
    // 4, j = 3, k = 2 it uses entry 6 mod 4 = 2.
    QVector<Complex> twiddle(n);
    for (int m = 0; m < n; ++m)
        twiddle[m] = std::polar(1.0, 2.0 * M_PI * m / n);
    ComplexVector result(n);
    for (int k = 0; k < n; ++k) {
        Complex sum(0.0, 0.0);
        for (int j = 0; j < n; ++j)
            sum += x[j] * twiddle[int((qint64(j) * k) % n)];
        // Division by n gives the normalised inverse, so an impulse at 0 turns into n values of
        // 1/n.
        result[k] = sum / double(n);
    }
    return result;
}

// Seeded, so each call with the same n and seed gives the same scan. Real parts are whole numbers
// from 0 to 65535 and imaginary parts are zero.
ComplexVector randomScan(int n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sample(0, 65535);
    ComplexVector scan(n);
    for (Complex& z : scan)
        z = Complex(sample(generator), 0.0);
    return scan;
}

// Builds a calibration with a camera info and per-sensor gradients and offsets, stored for the
// given process speed only.
OrvelDriverCalibration calibrationOf1024Pixels(const CT<float>::Vector& gradients, const CT<float>::Vector& offsets,
                                               OrvelTraits::ProcessSpeed speed)
{
    OrvelDriverCalibration calibration;
    calibration.setCameraInfo(OrvelDriverCameraInfo(USBSerialNumber(QStringLiteral("KVAH00501")), USBFirmwareVersion(),
                                                    OrvelDriverSensorConfiguration()));
    calibration.setGradients(gradients, speed);
    calibration.setOffsets(offsets, speed);
    return calibration;
}

} // namespace

TEST(PreprocessorTest, BackgroundSubtraction)
{
    FakeDocumentView document;
    document.cameras[s_camera].pixelCount = 2;
    OrvelDriverBackgroundSubtractPreprocessor preprocessor(s_camera);

    // Without a captured background scans pass unchanged.
    EXPECT_TRUE(preprocessor.updateSettings(document).isValid());
    // No background has been captured yet, so updateSettings still succeeds and both pixels stay
    // as they were.
    ComplexVector scan = {Complex(10, 3), Complex(20, 0)};
    preprocessor.preprocess(scan);
    EXPECT_EQ(scan, (ComplexVector{Complex(10, 3), Complex(20, 0)}));

    // Subtraction is complex and per pixel: (10,3) - (1,1) = (9,2) and 20 - 25 = -5, so results
    // may go negative.
    document.cameras[s_camera].background =
        OrvelDriverMeasurementPacket(0, ComplexVector{Complex(1, 1), Complex(25, 0)}, 0);
    EXPECT_TRUE(preprocessor.updateSettings(document).isValid());
    preprocessor.preprocess(scan);
    EXPECT_EQ(scan, (ComplexVector{Complex(9, 2), Complex(-5, 0)}));

    // The background is a copy taken at the refresh.
    document.cameras[s_camera].background = OrvelDriverMeasurementPacket(0, QVector<double>{0, 0}, 0);
    preprocessor.preprocess(scan);
    EXPECT_EQ(scan, (ComplexVector{Complex(8, 1), Complex(-30, 0)}));
}

TEST(PreprocessorTest, BackgroundOfAnotherLengthIsAnError)
{
    FakeDocumentView document;
    document.cameras[s_camera].pixelCount = 2;
    // Three background values against two pixels: the refresh fails, and the scan then throws
    // rather than passing unchanged.
    document.cameras[s_camera].background = OrvelDriverMeasurementPacket(0, QVector<double>{1, 2, 3}, 0);
    OrvelDriverBackgroundSubtractPreprocessor preprocessor(s_camera);
    EXPECT_EQ(preprocessor.updateSettings(document).getValidity(), USBResult::Error);
    ComplexVector scan = realVector({1, 2});
    EXPECT_THROW(preprocessor.preprocess(scan), OrvelDriverCalculationException);
}

TEST(PreprocessorTest, CalibrationAppliesOffsetThenGradient)
{
    struct Row
    {
        CT<float>::Vector gradients;
        CT<float>::Vector offsets;
        bool reversed;
        ComplexVector scan;
        ComplexVector expected;
    };
    // Each pixel becomes (real + offset) * gradient and its imaginary part is dropped. Unreversed:
    // (10+1)*2 = 22 and (20+2)*0.5 = 11. Reversed, the tables are read from the far end:
    // (10+2)*0.5 = 6 and (20+1)*2 = 42. With three pixels reversed: (10-1)*4 = 36, the middle
    // pixel stays 11, and (5+1)*2 = 12.
    const Row rows[] = {
        {{2.0f, 0.5f}, {1.0f, 2.0f}, false, {Complex(10, 3), Complex(20, 0)}, {Complex(22, 0), Complex(11, 0)}},
        {{2.0f, 0.5f}, {1.0f, 2.0f}, true, {Complex(10, 3), Complex(20, 0)}, {Complex(6, 0), Complex(42, 0)}},
        {{2.0f, 0.5f, 4.0f}, {1.0f, 2.0f, -1.0f}, false, {Complex(10, 3), Complex(20, 0), Complex(5, -1)},
         {Complex(22, 0), Complex(11, 0), Complex(16, 0)}},
        {{2.0f, 0.5f, 4.0f}, {1.0f, 2.0f, -1.0f}, true, {Complex(10, 3), Complex(20, 0), Complex(5, -1)},
         {Complex(36, 0), Complex(11, 0), Complex(12, 0)}},
    };
    for (const Row& row : rows) {
        OrvelDriverCalibratePreprocessor preprocessor(s_camera);
        // The last argument is the pixel count the tables are checked against.
        EXPECT_TRUE(preprocessor.setCalibration(row.gradients, row.offsets, row.reversed, row.scan.count()).isValid());
        ComplexVector scan = row.scan;
        preprocessor.preprocess(scan);
        EXPECT_EQ(scan, row.expected) << row.scan.count() << " pixels, reversed " << row.reversed;
    }
}

TEST(PreprocessorTest, CalibrationForBinningSpeedAndReversedCamera)
{
    // 1024 per-sensor values: gradients rise from 1 to just under 2, and offsets equal the sensor
    // index.
    CT<float>::Vector gradients(1024);
    CT<float>::Vector offsets(1024);
    for (int i = 0; i < 1024; ++i) {
        gradients[i] = 1.0f + i / 1024.0f;
        offsets[i] = float(i);
    }
    FakeDocumentView document;
    FakeCamera& camera = document.cameras[s_camera];
    camera.calibration = calibrationOf1024Pixels(gradients, offsets, OrvelTraits::ProcessSpeed_fast);
    // Binning 2 halves 1024 sensors to 512 pixels, and each pixel gets the mean of its two
    // sensors' values. Reversed pixel 0 is pair 511, sensors 1022 and 1023, so its offset is
    // 1022.5 and its gradient is 1 + 1022.5/1024.
    camera.binning = OrvelTraits::Binning_2;
    camera.pixelCount = 512;
    camera.reversed = true;
    document.processSpeed = OrvelTraits::ProcessSpeed_fast;

    OrvelDriverCalibratePreprocessor preprocessor(s_camera);
    ASSERT_TRUE(preprocessor.updateSettings(document).isValid());
    ASSERT_EQ(preprocessor.getOffsets().count(), 512);
    // Pixel i of a reversed camera is sensor pair 511 - i.
    for (int i : {0, 1, 300, 511}) {
        const int pair = 511 - i;
        EXPECT_FLOAT_EQ(preprocessor.getOffsets()[i], (offsets[2 * pair] + offsets[2 * pair + 1]) * 0.5f) << i;
        EXPECT_FLOAT_EQ(preprocessor.getGradients()[i], (gradients[2 * pair] + gradients[2 * pair + 1]) * 0.5f) << i;
    }

    // The imaginary 7 is dropped, and pixel 0 must come out as (100 + offset) * gradient using the
    // binned, reversed values.
    ComplexVector scan(512, Complex(100, 7));
    preprocessor.preprocess(scan);
    EXPECT_EQ(scan[0], Complex((100 + double(preprocessor.getOffsets()[0])) * double(preprocessor.getGradients()[0]), 0));
}

TEST(PreprocessorTest, CalibrationOfAnotherLengthIsAnError)
{
    FakeDocumentView document;
    FakeCamera& camera = document.cameras[s_camera];
    // The calibration holds 1024 values but the camera reports 2048 pixels, so the refresh fails.
    camera.calibration = calibrationOf1024Pixels(CT<float>::Vector(1024, 1.0f), CT<float>::Vector(1024, 0.0f),
                                                 OrvelTraits::ProcessSpeed_slow);
    camera.pixelCount = 2048;
    OrvelDriverCalibratePreprocessor preprocessor(s_camera);
    EXPECT_EQ(preprocessor.updateSettings(document).getValidity(), USBResult::Error);

    ComplexVector scan(2048, Complex(1, 0));
    EXPECT_THROW(preprocessor.preprocess(scan), OrvelDriverCalculationException);
    // A preprocessor that never received a calibration throws in the same way.
    OrvelDriverCalibratePreprocessor fresh(s_camera);
    EXPECT_THROW(fresh.preprocess(scan), OrvelDriverCalculationException);
}

// Long scans with a ragged end, against the per-pixel formulas: whatever
// vector width the processor offers, every pixel gets the same arithmetic.
TEST(PreprocessorTest, LongScansMatchThePerPixelFormulas)
{
    // 1027 leaves three pixels past 1024, so any vectorised main loop also needs its scalar tail
    // to be right.
    const int n = 1027;
    std::mt19937 generator(11);
    // Scan real parts span -1000 to 66000. Gradients fall between about -0.033 and 2.2, and
    // offsets between -10 and 660, so negative factors are covered too.
    std::uniform_real_distribution<double> value(-1000.0, 66000.0);
    ComplexVector scan(n);
    ComplexVector background(n);
    CT<float>::Vector gradients(n);
    CT<float>::Vector offsets(n);
    for (int i = 0; i < n; ++i) {
        scan[i] = Complex(value(generator), value(generator) / 100);
        background[i] = Complex(value(generator) / 10, value(generator) / 1000);
        gradients[i] = float(value(generator) / 30000);
        offsets[i] = float(value(generator) / 100);
    }

    OrvelDriverBackgroundSubtractPreprocessor subtract(s_camera);
    // setBackground bypasses the document, so no updateSettings is needed before preprocess.
    subtract.setBackground(background);
    ComplexVector subtracted = scan;
    subtract.preprocess(subtracted);

    OrvelDriverCalibratePreprocessor calibrate(s_camera);
    ASSERT_TRUE(calibrate.setCalibration(gradients, offsets, false, n).isValid());
    ComplexVector calibrated = scan;
    calibrate.preprocess(calibrated);

    // Exact: every build rounds each step to double (the 32-bit one computes
    // with SSE2, not with the x87's wider registers).
    for (int i = 0; i < n; ++i) {
        // EXPECT_EQ compares exactly, not within a tolerance.
        EXPECT_EQ(subtracted[i], scan[i] - background[i]) << i;
        EXPECT_EQ(calibrated[i], Complex((scan[i].real() + double(offsets[i])) * double(gradients[i]), 0.0)) << i;
    }
}

TEST(PreprocessorTest, InterpolatorPositions)
{
    // For range 1 to 2 with 3 pixels, the output wavenumbers are 0.5, 0.75 and 1, that is
    // wavelengths 2, 4/3 and 1. Pixel p sits at wavelength 1 + 0.5p, so the positions are 2, 2/3
    // and 0.
    const OrvelDriverInterpolator small(1.0, 2.0, 3);
    ASSERT_TRUE(small.isValid());
    ASSERT_EQ(small.getPositions().count(), 3);
    EXPECT_DOUBLE_EQ(small.getPositions()[0], 2.0);
    EXPECT_DOUBLE_EQ(small.getPositions()[1], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(small.getPositions()[2], 0.0);
    // Linear in the pixel index: position 2 gives 6, position 2/3 gives 2 and position 0 gives 0.
    const ComplexVector resampledSmall = small.interpolate(realVector({0, 3, 6}));
    const ComplexVector expectedSmall = realVector({6, 2, 0});
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(std::abs(resampledSmall[i] - expectedSmall[i]), 0.0, 1e-12) << i;

    // Input pixel p stands for wavelength lambdaMin * (1 + p * step); the
    // output must be equally spaced in wavenumber from 1/lambdaMax to 1/lambdaMin.
    const double lambdaMin = 400.0;
    const double lambdaMax = 1000.0;
    const int n = 2048;
    const OrvelDriverInterpolator interpolator(lambdaMin, lambdaMax, n);
    const double step = (lambdaMax / lambdaMin - 1.0) / (n - 1);
    ComplexVector wavelengths(n);
    // Each pixel holds its own wavelength, so the resampled real part is the wavelength at that
    // output point; its reciprocal must land on the wavenumber grid.
    for (int p = 0; p < n; ++p)
        wavelengths[p] = Complex(lambdaMin * (1.0 + p * step), 5.0);
    const ComplexVector resampled = interpolator.interpolate(wavelengths);
    for (int i = 0; i < n; ++i) {
        const double expectedWavenumber = 1.0 / lambdaMax + i * (1.0 / lambdaMin - 1.0 / lambdaMax) / (n - 1);
        EXPECT_NEAR(1.0 / resampled[i].real(), expectedWavenumber, 1e-12) << i;
        // The imaginary 5 of every input is discarded, not interpolated.
        EXPECT_EQ(resampled[i].imag(), 0.0);
    }
}

TEST(PreprocessorTest, InterpolatorReproducesALinearRamp)
{
    const int n = 1024;
    const OrvelDriverInterpolator interpolator(10.0, 100.0, n);
    ComplexVector ramp(n);
    for (int p = 0; p < n; ++p)
        ramp[p] = Complex(3.0 + 0.5 * p, 0.0);
    const ComplexVector resampled = interpolator.interpolate(ramp);
    // Linear interpolation reproduces a straight line exactly at any position, so only rounding
    // error remains.
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(resampled[i].real(), 3.0 + 0.5 * interpolator.getPositions()[i], 1e-9) << i;
    // Output order is reversed: output 0 is the longest wavelength (pixel n-1) and the last output
    // is pixel 0.
    EXPECT_DOUBLE_EQ(resampled[0].real(), ramp[n - 1].real());
    EXPECT_DOUBLE_EQ(resampled[n - 1].real(), ramp[0].real());
}

// A linear scan hides which two pixels a position is taken between; a curved
// one shows it: the lower pixel is the position rounded down.
TEST(PreprocessorTest, InterpolatorSamplesBetweenThePixelsAroundEachPosition)
{
    // Positions 2, 2/3 and 0: the middle output lies between pixels 0 and 1.
    const ComplexVector squares = OrvelDriverInterpolator(1.0, 2.0, 3).interpolate(realVector({0, 1, 4}));
    const double expectedSquares[] = {4.0, 2.0 / 3.0, 0.0};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(squares[i].real(), expectedSquares[i], 1e-12) << i;

    const int n = 1000;
    const OrvelDriverInterpolator interpolator(400.0, 1000.0, n);
    ComplexVector scan(n);
    for (int p = 0; p < n; ++p)
        scan[p] = Complex(1000.0 * std::sin(0.7 * p), 0.0);
    const ComplexVector resampled = interpolator.interpolate(scan);
    for (int i = 0; i < n; ++i) {
        const double position = interpolator.getPositions()[i];
        const int lower = static_cast<int>(std::floor(position));
        // Output 0 falls exactly on the last pixel, which has no neighbour above, so its value is
        // taken directly.
        const double expected =
            lower == n - 1
                ? scan[n - 1].real()
                : scan[lower].real() + (scan[lower + 1].real() - scan[lower].real()) * (position - lower);
        ASSERT_NEAR(resampled[i].real(), expected, 1e-9) << i;
    }
}

TEST(PreprocessorTest, InterpolatorRejectsUnusableRanges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row
    {
        double lambdaMin;
        double lambdaMax;
        int pixels;
    };
    // The rejected cases: fewer than two pixels, lambdaMin zero or negative, lambdaMax not above
    // lambdaMin, NaN or infinite bounds, and a range whose ratio of about 1e620 exceeds the
    // largest double.
    const Row rows[] = {{1, 2, 1},   {1, 2, 0},   {1, 2, -5},     {0, 2, 16},    {-1, 2, 16}, {2, 2, 16},
                        {3, 2, 16},  {nan, 2, 16}, {1, nan, 16},  {1, inf, 16},  {-inf, 2, 16}, {1e-320, 1e300, 16}};
    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(row.lambdaMin).arg(row.lambdaMax).arg(row.pixels).toStdString());
        EXPECT_EQ(OrvelDriverInterpolator::checkRange(row.lambdaMin, row.lambdaMax, row.pixels).getValidity(),
                  USBResult::Error);
        // The static check and the constructor's validity must agree on every row.
        EXPECT_FALSE(OrvelDriverInterpolator(row.lambdaMin, row.lambdaMax, row.pixels).isValid());
    }
    // Two pixels and an increasing finite range is enough to pass.
    EXPECT_TRUE(OrvelDriverInterpolator::checkRange(1.0, 1.5, 2).isValid());
}

TEST(PreprocessorTest, InverseFftMatchesTheDefinition)
{
    for (int n : {1024, 2048, 4096}) {
        SCOPED_TRACE(n);
        OrvelDriverIFFTPreprocessor preprocessor(false);
        // Without resampling, the wavelength arguments only need to pass the guards; n sets the
        // transform length.
        ASSERT_TRUE(preprocessor.forceSettings(1.0, 2.0, n).isValid());
        ComplexVector scan = randomScan(n, unsigned(n));
        scan[3].imag(1234.0); // imaginary parts take part without resampling
        const ComplexVector expected = referenceInverseDft(scan);
        preprocessor.preprocess(scan);
        ASSERT_EQ(scan.count(), n);
        // Single precision: errors far below one part in 10^5 of the largest output.
        const double tolerance = 1e-5 * maxAbs(expected);
        double worst = 0.0;
        for (int k = 0; k < n; ++k)
            worst = std::max(worst, std::abs(scan[k] - expected[k]));
        EXPECT_LT(worst, tolerance);
    }
}

TEST(PreprocessorTest, InverseFftSignAndScaling)
{
    const int n = 1024;
    OrvelDriverIFFTPreprocessor preprocessor(false);
    ASSERT_TRUE(preprocessor.forceSettings(1.0, 2.0, n).isValid());

    // sum_j e^(-2 pi i j 3 / N) e^(+2 pi i j k / N) is N at k = 3 only.
    ComplexVector wave(n);
    for (int j = 0; j < n; ++j)
        wave[j] = std::polar(1.0, -2.0 * M_PI * 3 * j / n);
    preprocessor.preprocess(wave);
    for (int k = 0; k < n; ++k)
        EXPECT_NEAR(std::abs(wave[k] - Complex(k == 3 ? 1.0 : 0.0, 0.0)), 0.0, 1e-5) << k;

    // Constant ones give n/n = 1 at k = 0 and zero everywhere else.
    ComplexVector ones(n, Complex(1, 0));
    preprocessor.preprocess(ones);
    EXPECT_NEAR(ones[0].real(), 1.0, 1e-6);
    EXPECT_NEAR(maxAbs(ones.mid(1)), 0.0, 1e-6);

    // An impulse at 0 spreads to 1/n in every output, which checks the scaling independently of
    // the sign.
    ComplexVector impulse(n, Complex(0, 0));
    impulse[0] = Complex(1, 0);
    preprocessor.preprocess(impulse);
    for (const Complex& z : impulse)
        EXPECT_NEAR(std::abs(z - Complex(1.0 / n, 0)), 0.0, 1e-9);
}

TEST(PreprocessorTest, InterpolatingFftTransformsTheResampledScan)
{
    // 2048 and the odd size 9 check that the interpolating transform works for any length, not
    // only for powers of two.
    for (int n : {2048, 9}) {
        SCOPED_TRACE(n);
        OrvelDriverIFFTPreprocessor interpolating(true);
        OrvelDriverIFFTPreprocessor plain(false);
        ASSERT_TRUE(interpolating.forceSettings(500.0, 900.0, n).isValid());
        ASSERT_TRUE(plain.forceSettings(500.0, 900.0, n).isValid());

        ComplexVector scan = randomScan(n, 7);
        // Both paths resample the same scan, so the imaginary 99 is dropped in each.
        scan[1].imag(99.0); // ignored by the resampling
        ComplexVector resampled = OrvelDriverInterpolator(500.0, 900.0, n).interpolate(scan);
        interpolating.preprocess(scan);
        plain.preprocess(resampled);
        for (int k = 0; k < n; ++k)
            EXPECT_NEAR(std::abs(scan[k] - resampled[k]), 0.0, 1e-9) << k;
    }
}

TEST(PreprocessorTest, InverseFftTakesItsSetUpFromTheDocument)
{
    FakeDocumentView document;
    document.cameras[s_camera].pixelCount = 1024;
    document.lambdaMin = 500.0;
    document.lambdaMax = 900.0;
    // The interpolation flag is fixed at construction. applyCameraInfo takes the length from the
    // camera's 1024 pixels.
    OrvelDriverIFFTPreprocessor preprocessor(document, true);
    ASSERT_TRUE(preprocessor.applyCameraInfo(document, s_camera).isValid());
    EXPECT_EQ(preprocessor.getN(), 1024);

    // A refresh with broken wavelengths is reported and stops the resampling.
    document.lambdaMax = 400.0;
    EXPECT_EQ(preprocessor.updateSettings(document).getValidity(), USBResult::Error);
    ComplexVector scan(1024, Complex(1, 0));
    EXPECT_THROW(preprocessor.preprocess(scan), OrvelDriverCalculationException);

    // A later valid refresh restores processing; no new preprocessor is needed.
    document.lambdaMax = 1000.0;
    EXPECT_TRUE(preprocessor.updateSettings(document).isValid());
    EXPECT_NO_THROW(preprocessor.preprocess(scan));
}

TEST(PreprocessorTest, InverseFftGuards)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ComplexVector scan(4, Complex(1, 0));

    OrvelDriverIFFTPreprocessor unset(false);
    // A transform that was never set up throws instead of returning the scan.
    EXPECT_THROW(unset.preprocess(scan), OrvelDriverCalculationException);

    // Lengths of 1, 0 and -3 are all refused, and even a one-element scan then throws.
    for (int n : {1, 0, -3}) {
        OrvelDriverIFFTPreprocessor tooShort(false);
        EXPECT_EQ(tooShort.forceSettings(1.0, 2.0, n).getValidity(), USBResult::Error) << n;
        ComplexVector one(1, Complex(1, 0));
        EXPECT_THROW(tooShort.preprocess(one), OrvelDriverCalculationException);
    }

    OrvelDriverIFFTPreprocessor interpolating(true);
    // With resampling on, a NaN bound or a reversed range is refused.
    EXPECT_EQ(interpolating.forceSettings(nan, 2.0, 4).getValidity(), USBResult::Error);
    EXPECT_THROW(interpolating.preprocess(scan), OrvelDriverCalculationException);
    EXPECT_EQ(interpolating.forceSettings(2.0, 1.0, 4).getValidity(), USBResult::Error);

    // Wavelengths do not matter when nothing is resampled.
    OrvelDriverIFFTPreprocessor plain(false);
    EXPECT_TRUE(plain.forceSettings(nan, 2.0, 4).isValid());
    ComplexVector wrongLength(5, Complex(1, 0));
    // The scan length must equal the set-up length: 5 against 4 throws.
    EXPECT_THROW(plain.preprocess(wrongLength), OrvelDriverCalculationException);
    EXPECT_NO_THROW(plain.preprocess(scan));

    // A second set-up replaces the first.
    EXPECT_TRUE(plain.forceSettings(1.0, 2.0, 8).isValid());
    EXPECT_THROW(plain.preprocess(scan), OrvelDriverCalculationException);
    ComplexVector eight(8, Complex(1, 0));
    EXPECT_NO_THROW(plain.preprocess(eight));
}

// FFTW's planner is not thread-safe; documents may set up their transforms
// from different threads.
TEST(PreprocessorTest, InverseFftSetUpOnSeveralThreads)
{
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, and the counts are checked only after every thread has
    // joined.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 5; ++round) {
                // Each round uses a length of 32, 64, 96 or 128, set by (t + round) mod 4, so the
                // threads set up different sizes at the same time.
                const int n = 32 * (1 + (t + round) % 4);
                OrvelDriverIFFTPreprocessor preprocessor(true);
                ComplexVector ones(n, Complex(1, 0));
                if (!preprocessor.forceSettings(1.0, 2.0, n).isValid())
                    ++failures[t];
                preprocessor.preprocess(ones);
                // Resampling a constant keeps it constant, so output 0 must be 1.
                if (std::abs(ones[0] - Complex(1, 0)) > 1e-6)
                    ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// Transforming into another vector must give bit for bit what the in-place
// transform gives, leave the source alone, and never write storage that
// someone else still holds.
TEST(PreprocessorTest, TransformIntoAnotherVectorMatchesTheInPlaceForm)
{
    const int n = 256;
    ComplexVector background(n);
    CT<float>::Vector gradients(n);
    CT<float>::Vector offsets(n);
    for (int i = 0; i < n; ++i) {
        background[i] = Complex(i % 7, 0.5);
        gradients[i] = 1.0f + float(i) / n;
        offsets[i] = float(i % 5);
    }
    // The four preprocessors are held through the common interface, so preprocessInto is exercised
    // through it for each.
    auto subtract = std::make_shared<OrvelDriverBackgroundSubtractPreprocessor>(s_camera);
    subtract->setBackground(background);
    auto calibrate = std::make_shared<OrvelDriverCalibratePreprocessor>(s_camera);
    ASSERT_TRUE(calibrate->setCalibration(gradients, offsets, false, n).isValid());
    auto plain = std::make_shared<OrvelDriverIFFTPreprocessor>(false);
    ASSERT_TRUE(plain->forceSettings(500.0, 900.0, n).isValid());
    auto interpolating = std::make_shared<OrvelDriverIFFTPreprocessor>(true);
    ASSERT_TRUE(interpolating->forceSettings(500.0, 900.0, n).isValid());

    const struct
    {
        const char* what;
        CT<OrvelDriverIPreprocessor>::Ptr preprocessor;
    } rows[] = {{"background", subtract},
                {"calibration", calibrate},
                {"plain FFT", plain},
                {"resampled FFT", interpolating}};
    ComplexVector source = randomScan(n, 3);
    // A nonzero imaginary part checks that preprocessInto treats it the same way preprocess does.
    source[5].imag(17.0);
    const ComplexVector original = source;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ComplexVector expected = source;
        row.preprocessor->preprocess(expected);

        ComplexVector target(n);
        // The buffer address is recorded so the test can see whether preprocessInto wrote in place
        // or allocated new storage.
        const Complex* storage = target.constData();
        row.preprocessor->preprocessInto(source, target);
        // memcmp demands identical bits, which is stricter than comparing values.
        EXPECT_EQ(std::memcmp(target.constData(), expected.constData(), sizeof(Complex) * n), 0);
        // While target is the only holder of its storage, the result goes into that same buffer.
        EXPECT_EQ(target.constData(), storage);
        EXPECT_EQ(source, original);

        // held now shares target's storage, so writing through target must first move target to a
        // buffer of its own.
        const ComplexVector held = target;
        row.preprocessor->preprocessInto(original, target);
        // held keeps the old buffer and its contents, while target gets new storage holding the
        // same result.
        EXPECT_EQ(held.constData(), storage);
        EXPECT_NE(target.constData(), storage);
        EXPECT_EQ(std::memcmp(target.constData(), expected.constData(), sizeof(Complex) * n), 0);

        // A source one pixel longer than the set-up length throws for all four preprocessors.
        ComplexVector wrongLength(n + 1);
        EXPECT_THROW(row.preprocessor->preprocessInto(wrongLength, target), OrvelDriverCalculationException);
    }
}
