/*
 * Builds camera scan packets and reads them back: real samples are widened to complex values with
 * imaginary parts 0, and the getters return the real parts, either as doubles or as saturated
 * 16-bit samples.
 */
#include "OrvelDriverMeasurementPacket.h"

#include "SaturatingConversion.h"

namespace {
// Keeps the order and count of the samples, so an empty input gives an empty vector.
CT<std::complex<double>>::Vector toComplex(const QVector<double>& data)
{
    CT<std::complex<double>>::Vector result(data.count());
    for (int i = 0; i < data.count(); ++i)
        result[i] = std::complex<double>(data[i], 0.0);
    return result;
}
} // namespace

// A default packet has time stamp 0, state 0 and no pixels.
OrvelDriverMeasurementPacket::OrvelDriverMeasurementPacket() : m_timestamp(0), m_state(0) {}

OrvelDriverMeasurementPacket::OrvelDriverMeasurementPacket(int timestamp,
                                                           const CT<std::complex<double>>::Vector& data,
                                                           unsigned char state)
    : m_timestamp(timestamp), m_state(state), m_data(data)
{
}

OrvelDriverMeasurementPacket::OrvelDriverMeasurementPacket(int timestamp, const QVector<double>& data,
                                                           unsigned char state)
    : m_timestamp(timestamp), m_state(state), m_data(toComplex(data))
{
}

int OrvelDriverMeasurementPacket::getTimestamp() const
{
    return m_timestamp;
}

unsigned char OrvelDriverMeasurementPacket::getState() const
{
    return m_state;
}

const CT<std::complex<double>>::Vector& OrvelDriverMeasurementPacket::getData() const
{
    return m_data;
}

void OrvelDriverMeasurementPacket::setData(const CT<std::complex<double>>::Vector& data)
{
    m_data = data;
}

void OrvelDriverMeasurementPacket::setData(const QVector<double>& data)
{
    m_data = toComplex(data);
}

// Any imaginary part a complex setter stored is dropped here.
QVector<double> OrvelDriverMeasurementPacket::getRealData() const
{
    QVector<double> result(m_data.count());
    for (int i = 0; i < m_data.count(); ++i)
        result[i] = m_data[i].real();
    return result;
}

QVector<quint16> OrvelDriverMeasurementPacket::getUINT16Data() const
{
    QVector<quint16> result(m_data.count());
    for (int i = 0; i < m_data.count(); ++i)
        result[i] = toSaturatedUInt16(m_data[i].real());
    return result;
}
