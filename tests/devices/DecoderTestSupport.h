#pragma once

#include "OrvelDriverCameraIDecoder.h"
#include "OrvelDriverCameraInfo.h"
#include "OrvelDriverSensorConfiguration.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Bytes = CT<unsigned char>::Vector;
using Pixels = std::vector<int>;

// A camera of the given model; the pixel count applies to device ID 18, whose
// sensor reports it.
inline OrvelDriverCameraInfo cameraInfo(int deviceID, int firmwareMajor, int pixelCount)
{
    OrvelDriverSensorConfiguration sensor;
    sensor.setProperty(OrvelDriverSensorConfiguration::PixelCount, pixelCount);
    return OrvelDriverCameraInfo(
        USBSerialNumber(USBSerialNumber::ModeP, USBSerialNumber::RtsCtsFlowControl, deviceID, 1, 1),
        USBFirmwareVersion(firmwareMajor, 0), sensor);
}

// A stream in a buffer of exactly its own length, so that the address
// sanitizer sees any read past its end.
inline Bytes exactBytes(const std::vector<unsigned char>& bytes)
{
    Bytes stream(int(bytes.size()));
    if (!bytes.empty())
        std::memcpy(stream.data(), bytes.data(), bytes.size());
    return stream;
}

// "0A 00 FF" and so on, optionally after other bytes.
inline std::vector<unsigned char> hex(const char* text)
{
    std::vector<unsigned char> bytes;
    for (const QString& part : QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        bytes.push_back(static_cast<unsigned char>(part.toUInt(nullptr, 16)));
    return bytes;
}

inline void appendWord(std::vector<unsigned char>& bytes, int word)
{
    bytes.push_back(static_cast<unsigned char>(word & 0xFF));
    bytes.push_back(static_cast<unsigned char>((word >> 8) & 0xFF));
}

// A scan header whose bytes differ from every pixel fixture: tick counter,
// and with statistics information the state byte and its padding.
inline std::vector<unsigned char> scanHeader(int headerSize)
{
    std::vector<unsigned char> header = {0xA1, 0xB2, 0xC3, 0xD4, 0x5E, 0x6F, 0x70, 0x81};
    header.resize(size_t(headerSize));
    return header;
}

inline Bytes plainStream(int headerSize, const Pixels& pixels)
{
    std::vector<unsigned char> bytes = scanHeader(headerSize);
    for (int pixel : pixels)
        appendWord(bytes, pixel);
    return exactBytes(bytes);
}

// Header, the first four pixels plain, then the given blocks (and whatever
// trails them).
inline Bytes compressedStream(int headerSize, const Pixels& firstFour, const char* blocks)
{
    std::vector<unsigned char> bytes = scanHeader(headerSize);
    for (int pixel : firstFour)
        appendWord(bytes, pixel);
    for (unsigned char byte : hex(blocks))
        bytes.push_back(byte);
    return exactBytes(bytes);
}

// Real parts as integers; fails the test on a fractional or imaginary part.
inline Pixels realParts(const CT<std::complex<double>>::Vector& scan)
{
    Pixels values;
    for (const std::complex<double>& z : scan) {
        EXPECT_EQ(z.imag(), 0.0);
        EXPECT_EQ(z.real(), double(int(z.real())));
        values.push_back(int(z.real()));
    }
    return values;
}

// Decodes and expects a valid scan.
inline Pixels decodeOk(OrvelDriverCameraIDecoder& decoder, const Bytes& stream,
                       const OrvelDriverCameraInfo& info,
                       OrvelTraits::Binning binning = OrvelTraits::Binning_none, bool reversed = false)
{
    USBResult result(QStringLiteral("not set"), USBResult::Error);
    const Pixels values = realParts(decoder.decodeDataStream(stream, info, binning, reversed, result));
    EXPECT_TRUE(result.isValid()) << result.getDescription().toStdString();
    return values;
}
