/*
 * Keeps a camera's per-pixel gradient and offset vectors for two process speeds and moves them to
 * and from a flash data block. setCameraInfo fixes the pixel count and makes every vector neutral.
 * setDataBlock replaces all four vectors from a payload and falls back to neutral values on any
 * mismatch. getDataBlock writes the vectors in the order readPayload reads them: gradients then
 * offsets, slow then fast. The getters average groups of 2^binning sensor pixels through binned
 * and binnedValue.
 */
#include "OrvelDriverCalibration.h"

#include "OrvelAssert.h"

#include <QDataStream>

#include <cmath>

namespace {

using OT = OrvelTraits;
using Floats = CT<float>::Vector;

constexpr float NeutralOffset = 0.0f;
constexpr float NeutralGradient = 1.0f;
// Byte size of the u32 count that comes before each vector in the payload.
constexpr int CountSize = 4;
// Byte size of one value in the payload: QDataStream writes each value as a double.
constexpr int ValueSize = 8;

void checkBinning(OT::Binning binning)
{
    // Binning is used as a shift, so only 0, 1 and 2 are allowed, giving groups of 1, 2 and 4
    // pixels.
    ORVEL_ASSERT(binning >= OT::Binning_none && binning <= OT::Binning_4);
}

// Averages of consecutive groups of 1, 2 or 4 values; a trailing group that
// is not complete is left out.
Floats binned(const Floats& values, OT::Binning binning)
{
    checkBinning(binning);
    if (binning == OT::Binning_none)
        return values;
    const int group = 1 << binning;
    const float scale = 1.0f / static_cast<float>(group);
    // The shift drops an incomplete trailing group: 10 values with binning 2 give 2 results, and
    // values 8 and 9 are ignored. Values 1, 2, 3, 4 with binning 1 give 1.5 and 3.5.
    Floats result(values.size() >> binning);
    for (int out = 0; out < result.size(); ++out) {
        const int first = out * group;
        float sum = values[first];
        for (int k = 1; k < group; ++k)
            sum += values[first + k];
        result[out] = sum * scale;
    }
    return result;
}

float binnedValue(const Floats& values, int index, OT::Binning binning, const char* rangeText)
{
    checkBinning(binning);
    const int group = 1 << binning;
    ORVEL_ASSERT(index >= 0);
    // The last index is computed in 64 bits, so shifting a large index cannot overflow int before
    // the check. For index 3 and binning 2, last is 15, so at least 16 values are needed.
    const qint64 last = (static_cast<qint64>(index) << binning) + group - 1;
    ORVEL_ASSERT_X(last < values.count(), rangeText);
    const int first = index << binning;
    float sum = values[first];
    for (int k = 1; k < group; ++k)
        sum += values[first + k];
    return sum * (1.0f / static_cast<float>(group));
}

// Reads one count and its values. A count the rest of the payload cannot
// hold is refused before anything is allocated.
bool readVector(QDataStream& stream, Floats& values)
{
    // Cleared first, so a vector that fails to read is left empty and not half filled.
    values.clear();
    QIODevice* device = stream.device();
    if (device->bytesAvailable() < CountSize)
        return false;
    quint32 count = 0;
    stream >> count;
    // The count is compared with the bytes that remain, divided by 8, in 64 bits. If 80 bytes
    // remain, at most 10 values fit, so a count such as 4294967295 is refused before anything is
    // allocated.
    if (count > static_cast<quint64>(device->bytesAvailable()) / ValueSize)
        return false;
    Floats read(static_cast<int>(count));
    for (float& value : read) {
        double number = 0.0;
        stream >> number;
        // A double beyond the float range becomes infinite here, so it is refused together with
        // NaN and infinity.
        value = static_cast<float>(number);
        if (!std::isfinite(value))
            return false;
    }
    // A short read sets the stream status, so a vector whose values run past the payload fails
    // here.
    if (stream.status() != QDataStream::Ok)
        return false;
    // The target is assigned only after every value has been read and checked.
    values = read;
    return true;
}

} // namespace

OrvelDriverCalibration::OrvelDriverCalibration() = default;

// Every member except m_timestamp is copied, so the target keeps its own time stamp.
OrvelDriverCalibration& OrvelDriverCalibration::operator=(const OrvelDriverCalibration& other)
{
    m_cameraInfo = other.m_cameraInfo;
    m_offsetsSlow = other.m_offsetsSlow;
    m_gradientsSlow = other.m_gradientsSlow;
    m_offsetsFast = other.m_offsetsFast;
    m_gradientsFast = other.m_gradientsFast;
    return *this;
}

int OrvelDriverCalibration::sensorPixelCount() const
{
    // Without valid camera information the count is 0, so setNeutral then leaves every vector
    // empty.
    return m_cameraInfo.isValid() ? m_cameraInfo.getPixelCount(OT::Binning_none) : 0;
}

void OrvelDriverCalibration::setNeutral()
{
    const int count = sensorPixelCount();
    m_offsetsSlow = Floats(count, NeutralOffset);
    m_gradientsSlow = Floats(count, NeutralGradient);
    m_offsetsFast = Floats(count, NeutralOffset);
    m_gradientsFast = Floats(count, NeutralGradient);
}

void OrvelDriverCalibration::setCameraInfo(const OrvelDriverCameraInfo& cameraInfo)
{
    m_cameraInfo = cameraInfo;
    ORVEL_ASSERT_X(m_cameraInfo.isValid(), "m_cameraInfo.isValid()");
    // The vectors are sized from the new information, so calling setNeutral before the assignment
    // would size them from the old one.
    setNeutral();
}

const OrvelDriverCameraInfo& OrvelDriverCalibration::getCameraInfo() const
{
    return m_cameraInfo;
}

OrvelDriverDataBlock OrvelDriverCalibration::getRequestStartDataBlock() const
{
    return OrvelDriverDataBlock(StartFlashPage);
}

OrvelDriverDataBlock OrvelDriverCalibration::getDataBlock() const
{
    QByteArray payload;
    {
        QDataStream stream(&payload, QIODevice::WriteOnly);
        // FormatVersion is a qint32, so the payload starts with 4 bytes that readPayload checks
        // against the same constant.
        stream << FormatVersion;
        // The same order as in readPayload; changing one list without the other swaps gradients
        // and offsets on load.
        for (const Floats* values : {&m_gradientsSlow, &m_offsetsSlow, &m_gradientsFast, &m_offsetsFast}) {
            stream << static_cast<quint32>(values->size());
            for (const float value : *values)
                stream << static_cast<double>(value);
        }
    }
    // The stream sits in its own block, so it has finished with payload before payload is put into
    // the block.
    return OrvelDriverDataBlock(StartFlashPage, payload);
}

bool OrvelDriverCalibration::readPayload(const QByteArray& payload)
{
    QDataStream stream(payload);
    // Four bytes are needed for the version; a shorter payload fails before anything is read.
    if (stream.device()->bytesAvailable() < 4)
        return false;
    qint32 version = 0;
    stream >> version;
    if (version != FormatVersion)
        return false;
    for (Floats* values : {&m_gradientsSlow, &m_offsetsSlow, &m_gradientsFast, &m_offsetsFast}) {
        if (!readVector(stream, *values))
            return false;
    }
    // Every vector must have one value per sensor pixel. With a 1024-pixel camera, a payload
    // holding 512 values per vector fails here.
    const int count = sensorPixelCount();
    for (const Floats* values : {&m_gradientsSlow, &m_offsetsSlow, &m_gradientsFast, &m_offsetsFast}) {
        if (values->size() != count)
            return false;
    }
    return true;
}

bool OrvelDriverCalibration::setDataBlock(const OrvelDriverDataBlock& dataBlock)
{
    // All four vectors are emptied first, so readPayload starts from nothing whatever this object
    // held before.
    m_offsetsSlow.clear();
    m_gradientsSlow.clear();
    m_offsetsFast.clear();
    m_gradientsFast.clear();
    ORVEL_ASSERT_X(dataBlock.isValid(), "dataBlock.isValid()");

    const bool loaded = readPayload(dataBlock.getData());
    // A failed read may have filled some vectors already; setNeutral overwrites all four, so the
    // result is never a mix.
    if (!loaded)
        setNeutral();
    // The time stamp is taken even when the payload was refused.
    m_timestamp = dataBlock.getTimestamp();
    return loaded;
}

QDateTime OrvelDriverCalibration::getCalibrationTimestamp() const
{
    return m_timestamp;
}

Floats* OrvelDriverCalibration::vectorFor(Floats& slow, Floats& fast, OT::ProcessSpeed speed)
{
    // For any speed other than slow or fast the result is null, so the setters and resetGradients
    // change nothing.
    if (speed == OT::ProcessSpeed_slow)
        return &slow;
    if (speed == OT::ProcessSpeed_fast)
        return &fast;
    return nullptr;
}

void OrvelDriverCalibration::setOffsets(const CT<float>::Vector& offsets, OrvelTraits::ProcessSpeed speed)
{
    ORVEL_ASSERT_X(offsets.count() == sensorPixelCount(), "offsets.count() == m_cameraInfo.getPixelCount(OT::Binning_none)");
    if (Floats* target = vectorFor(m_offsetsSlow, m_offsetsFast, speed))
        *target = offsets;
}

void OrvelDriverCalibration::setGradients(const CT<float>::Vector& gradients, OrvelTraits::ProcessSpeed speed)
{
    ORVEL_ASSERT_X(gradients.count() == sensorPixelCount(),
                   "gradients.count() == m_cameraInfo.getPixelCount(OT::Binning_none)");
    if (Floats* target = vectorFor(m_gradientsSlow, m_gradientsFast, speed))
        *target = gradients;
}

void OrvelDriverCalibration::resetGradients(OrvelTraits::ProcessSpeed speed)
{
    if (Floats* target = vectorFor(m_gradientsSlow, m_gradientsFast, speed))
        *target = Floats(sensorPixelCount(), NeutralGradient);
}

CT<float>::Vector OrvelDriverCalibration::getGradients(OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const
{
    // Any speed other than slow reads the fast vectors.
    return binned(speed == OT::ProcessSpeed_slow ? m_gradientsSlow : m_gradientsFast, binning);
}

CT<float>::Vector OrvelDriverCalibration::getOffsets(OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const
{
    return binned(speed == OT::ProcessSpeed_slow ? m_offsetsSlow : m_offsetsFast, binning);
}

float OrvelDriverCalibration::getGradient(int index, OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const
{
    return binnedValue(speed == OT::ProcessSpeed_slow ? m_gradientsSlow : m_gradientsFast, index, binning,
                       "index < gradients.count()");
}

float OrvelDriverCalibration::getOffset(int index, OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const
{
    return binnedValue(speed == OT::ProcessSpeed_slow ? m_offsetsSlow : m_offsetsFast, index, binning,
                       "index < offsets.count()");
}
