/*
 * Collects one run's evaluated scans in a temporary file and moves it over the named file only
 * when commit succeeds. open drops a leftover temporary file, clears the error state and writes
 * the big-endian header. writeRecord turns each scan into 16-bit big-endian words in a reused
 * buffer. commit flushes, closes and replaces the target, and each of its failure paths calls
 * discard so that no temporary file remains. The calls go open, then any number of writeRecord,
 * then commit or discard.
 */
#include "OrvelDriverScanDumpFile.h"

#include "SaturatingConversion.h"

#include <QDir>
#include <QtEndian>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
QByteArray bigEndianWord(int value)
{
    // The header fields are 16 bits wide; larger counts keep their low bits.
    QByteArray bytes(2, Qt::Uninitialized);
    // A count of 70000 is written as 4464, which is 70000 - 65536.
    qToBigEndian<quint16>(static_cast<quint16>(value & 0xFFFF), bytes.data());
    return bytes;
}

// Puts the completed file in the place of the old one in one step: removing
// the old one first would lose it when the move then fails.
bool replaceFile(const QString& from, const QString& to)
{
#ifdef Q_OS_WIN
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    return MoveFileExW(reinterpret_cast<const wchar_t*>(nativeFrom.utf16()),
                       reinterpret_cast<const wchar_t*>(nativeTo.utf16()), MOVEFILE_REPLACE_EXISTING)
           != 0;
#else
    // On POSIX systems rename replaces an existing target in one step, like
    // MOVEFILE_REPLACE_EXISTING on Windows.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}
} // namespace

OrvelDriverScanDumpFile::OrvelDriverScanDumpFile(const QString& name)
    : m_name(name)
    , m_file(name + QStringLiteral(".tmp"))
{}

const QString& OrvelDriverScanDumpFile::getName() const
{
    return m_name;
}

QString OrvelDriverScanDumpFile::getTemporaryName() const
{
    return m_file.fileName();
}

QString OrvelDriverScanDumpFile::openFailure() const
{
    return QStringLiteral("Unable to open temporary scan dump file \"%1\".").arg(getTemporaryName());
}

QString OrvelDriverScanDumpFile::writeFailure() const
{
    return QStringLiteral("Unable to write to temporary scan dump file \"%1\".").arg(getTemporaryName());
}

void OrvelDriverScanDumpFile::open(int scanCount, int pixelCount)
{
    // The file at the name stays until this run completes; only a leftover
    // temporary file from an earlier run goes now.
    if (m_file.isOpen())
        m_file.close();
    // Without this, an error left from an earlier run would make the checks of m_file.error() in
    // writeRecord and commit fail on this run.
    m_file.unsetError();
    if (QFile::exists(getTemporaryName()))
        QFile::remove(getTemporaryName());
    // When opening fails the file stays closed, and that closed state is what writeRecord and
    // commit test to report openFailure.
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        m_file.write(bigEndianWord(scanCount) + bigEndianWord(pixelCount));
}

bool OrvelDriverScanDumpFile::writeRecord(const CT<std::complex<double>>::Vector& data, QString& message)
{
    if (!m_file.isOpen()) {
        message = openFailure();
        return false;
    }
    // Two bytes per element; after the first scan of the same length, resize reuses the buffer.
    m_record.resize(2 * data.count());
    char* out = m_record.data();
    for (int i = 0; i < data.count(); ++i)
        qToBigEndian<quint16>(toSaturatedUInt16(data[i].real()), out + 2 * i);
    // Checks both a short write and an error the device recorded.
    if (m_file.write(m_record) != m_record.size() || m_file.error() != QFileDevice::NoError) {
        message = writeFailure();
        return false;
    }
    return true;
}

void OrvelDriverScanDumpFile::discard()
{
    if (m_file.isOpen())
        m_file.close();
    QFile::remove(getTemporaryName());
}

bool OrvelDriverScanDumpFile::commit(QString& message)
{
    if (!m_file.isOpen()) {
        message = openFailure();
        discard();
        return false;
    }
    // The flush result is taken before close because close flushes without reporting whether that
    // worked.
    const bool flushed = m_file.flush();
    m_file.close();
    // error() also shows a failure that close itself recorded.
    if (!flushed || m_file.error() != QFileDevice::NoError) {
        message = writeFailure();
        discard();
        return false;
    }
    if (!replaceFile(getTemporaryName(), m_name)) {
        message = QStringLiteral("Unable to rename temporary scan dump file \"%1\" to \"%2\".")
                      .arg(getTemporaryName(), m_name);
        discard();
        return false;
    }
    return true;
}
