#pragma once

#include "CT.h"

#include <QVector>
#include <QtGlobal>

#include <complex>

// One decoded camera scan: time stamp, state byte and one complex value per
// pixel (the pixel value in the real part). The data is implicitly shared, so
// passing a packet through queues and contexts copies no pixels.
class OrvelDriverMeasurementPacket
{
public:
    OrvelDriverMeasurementPacket();
    OrvelDriverMeasurementPacket(int timestamp, const CT<std::complex<double>>::Vector& data, unsigned char state);
    OrvelDriverMeasurementPacket(int timestamp, const QVector<double>& data, unsigned char state);

    int getTimestamp() const;
    unsigned char getState() const;

    const CT<std::complex<double>>::Vector& getData() const;
    void setData(const CT<std::complex<double>>::Vector& data);
    void setData(const QVector<double>& data);

    QVector<double> getRealData() const;
    // Real parts as 16-bit samples, saturated to 0..65535 (NaN gives 0).
    QVector<quint16> getUINT16Data() const;

private:
    int m_timestamp;
    unsigned char m_state;
    CT<std::complex<double>>::Vector m_data;
};
