#pragma once

#include "CT.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <complex>

// The file that one calculation writes its evaluated scans to during a run:
// big-endian, a header of the run's scan count and the pixel count (16 bits
// each, low bits kept), then one 16-bit record value per element of every
// evaluated scan (the real part, saturated). The scans go to name + ".tmp";
// only a completed run replaces the file at name with it, so an aborted or
// failed run leaves the file of an earlier run as it was.
//
// Used by the calculation that owns it, on the thread that drives the run.
class OrvelDriverScanDumpFile
{
public:
    explicit OrvelDriverScanDumpFile(const QString& name);

    const QString& getName() const;
    QString getTemporaryName() const;

    // Starts a run: drops a temporary file left from an earlier run and
    // writes the header to a new one. A failure is reported by the first
    // writeRecord or by commit.
    void open(int scanCount, int pixelCount);
    // Appends one scan; false with the message when the file could not be
    // opened or written.
    bool writeRecord(const CT<std::complex<double>>::Vector& data, QString& message);
    // Ends a completed run: the temporary file replaces the file at the name.
    // On failure the temporary file goes and the earlier file stays.
    bool commit(QString& message);
    // Ends any other run: the temporary file goes.
    void discard();

private:
    QString openFailure() const;
    QString writeFailure() const;

    QString m_name;
    QFile m_file;
    // One record's bytes, kept across scans so that a run writes without
    // allocating once the first record has sized it.
    QByteArray m_record;
};
