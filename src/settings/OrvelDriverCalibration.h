#pragma once

#include "CT.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverDataBlock.h"
#include "OrvelTraits.h"

#include <QDateTime>

// A camera's per-pixel calibration: a gradient and an offset per sensor pixel
// for each of the two process speeds, in the sensor's own pixel order.
//
// It is kept in the camera's flash as a data block from page 0, whose payload
// is written with QDataStream's defaults (big-endian; every value an 8-byte
// double): format version (i32, 1), then gradients and offsets of speed 0,
// gradients and offsets of speed 1, each a u32 count and that many doubles.
// A payload that does not fit the camera leaves neutral values (offset 0,
// gradient 1).
class OrvelDriverCalibration
{
public:
    static constexpr qint32 FormatVersion = 1;
    static constexpr int StartFlashPage = 0;

    // Empty vectors until a camera information is set.
    OrvelDriverCalibration();
    OrvelDriverCalibration(const OrvelDriverCalibration& other) = default;
    // Takes the values and the camera information; keeps this calibration's
    // time stamp.
    OrvelDriverCalibration& operator=(const OrvelDriverCalibration& other);

    // The information must be valid; every vector becomes neutral.
    void setCameraInfo(const OrvelDriverCameraInfo& cameraInfo);
    const OrvelDriverCameraInfo& getCameraInfo() const;

    OrvelDriverDataBlock getRequestStartDataBlock() const;
    OrvelDriverDataBlock getDataBlock() const;
    // Loads a valid block. Anything that does not fit the camera (another
    // format version, a truncated payload, a count the payload cannot hold,
    // vectors of another length, values that are not finite as floats) gives
    // neutral values and false; the block's time stamp is taken in every case.
    bool setDataBlock(const OrvelDriverDataBlock& dataBlock);
    QDateTime getCalibrationTimestamp() const;

    // Speed 0 or 1; the vector holds one value per sensor pixel. Another
    // speed changes nothing.
    void setOffsets(const CT<float>::Vector& offsets, OrvelTraits::ProcessSpeed speed);
    void setGradients(const CT<float>::Vector& gradients, OrvelTraits::ProcessSpeed speed);
    void resetGradients(OrvelTraits::ProcessSpeed speed);

    // The values of speed 0, or of speed 1 for any other speed, averaged over
    // the binning. A trailing group that the binning cannot fill is left out,
    // so a result has getPixelCount(binning) values.
    CT<float>::Vector getGradients(OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const;
    CT<float>::Vector getOffsets(OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const;
    // One binned pixel; its whole group must lie inside the vector.
    float getGradient(int index, OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const;
    float getOffset(int index, OrvelTraits::Binning binning, OrvelTraits::ProcessSpeed speed) const;

private:
    int sensorPixelCount() const;
    void setNeutral();
    bool readPayload(const QByteArray& payload);
    CT<float>::Vector* vectorFor(CT<float>::Vector& slow, CT<float>::Vector& fast, OrvelTraits::ProcessSpeed speed);

    OrvelDriverCameraInfo m_cameraInfo;
    CT<float>::Vector m_offsetsSlow;
    CT<float>::Vector m_gradientsSlow;
    CT<float>::Vector m_offsetsFast;
    CT<float>::Vector m_gradientsFast;
    QDateTime m_timestamp;
};
