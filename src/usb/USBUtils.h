#pragma once

#include "USBResult.h"

#include <QVector>

// Byte codecs for device records: integers of 16, 32 and 64 bits at a byte
// offset of a byte vector.
//
// Two kinds of readers:
// - toUINT16 ... toUINT64_BigEndian read from a buffer whose length the caller
//   has already checked or sized itself; reading past its end is a broken
//   invariant and stops the process.
// - readUINT16 ... readUINT64_BigEndian are for data as it came from a device:
//   a read past the end gives an error result and leaves the value at 0.
class USBUtils
{
public:
    USBUtils() = delete;

    // Whether count bytes starting at index lie inside data.
    static bool hasBytes(const QVector<uchar>& data, int index, int count);

    static unsigned short toUINT16(const QVector<uchar>& data, int index);
    static unsigned int toUINT32(const QVector<uchar>& data, int index);
    static unsigned long long toUINT64(const QVector<uchar>& data, int index);

    static unsigned short toUINT16_BigEndian(const QVector<uchar>& data, int index);
    static unsigned int toUINT32_BigEndian(const QVector<uchar>& data, int index);
    static unsigned long long toUINT64_BigEndian(const QVector<uchar>& data, int index);

    static USBResult readUINT16(const QVector<uchar>& data, int index, unsigned short& value);
    static USBResult readUINT32(const QVector<uchar>& data, int index, unsigned int& value);
    static USBResult readUINT64(const QVector<uchar>& data, int index, unsigned long long& value);

    static USBResult readUINT16_BigEndian(const QVector<uchar>& data, int index, unsigned short& value);
    static USBResult readUINT32_BigEndian(const QVector<uchar>& data, int index, unsigned int& value);
    static USBResult readUINT64_BigEndian(const QVector<uchar>& data, int index, unsigned long long& value);

    // Appenders write least significant byte first.
    static void appendUINT16(QVector<uchar>& data, unsigned short value);
    static void appendUINT32(QVector<uchar>& data, unsigned int value);
    static void appendUINT64(QVector<uchar>& data, unsigned long long value);
};
