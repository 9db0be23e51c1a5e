#pragma once

#include "OrvelDriverFlashPage.h"

#include <QByteArray>
#include <QDateTime>
#include <QVector>

// A block of data kept in a camera's flash memory: a 22-byte header followed by
// the data bytes, spread over consecutive pages from a start page on.
//
// Header, little-endian: the magic words 0x4523, 0x1EE2 and 0xC03F, the page
// count (u16), the data length (u32), the time stamp in milliseconds since the
// epoch (u64) and the CRC-16 of ISO 3309 over the data (u16). The first page
// holds the header and the first 234 data bytes, every later page the next
// 256; the rest of the last page is zero.
//
// A block either comes from data (to be written; valid at once) or is read
// back: the start page first, then the further pages it asks for. Every check
// that fails leaves the block invalid; nothing else is reported.
class OrvelDriverDataBlock
{
public:
    static constexpr int HeaderSize = 22;
    static constexpr quint16 MagicWord0 = 0x4523;
    static constexpr quint16 MagicWord1 = 0x1EE2;
    static constexpr quint16 MagicWord2 = 0xC03F;
    // Page numbers travel as 16 bits, so no block reaches past this page.
    static constexpr qint64 PageNumberLimit = 0x10000;

    OrvelDriverDataBlock();
    explicit OrvelDriverDataBlock(int startPage);
    // A block to write. Data too long for the header's page count, or a block
    // that would run past the last page number, gives an invalid block.
    OrvelDriverDataBlock(int startPage, const QByteArray& data);

    bool isValid() const;
    int getStartFlashPageNumber() const;
    int getPageCount() const;
    QByteArray getData() const;
    QDateTime getTimestamp() const;

    OrvelDriverFlashPage getDownloadStartFlashPage() const;
    // Takes the start page as read; returns the further pages to read, in
    // ascending order, or none when the block is complete or unusable.
    QVector<OrvelDriverFlashPage> processStartFlashPage(const OrvelDriverFlashPage& page);
    // Takes the further pages as read, in the order asked for.
    void processFlashPages(const QVector<OrvelDriverFlashPage>& pages);
    QVector<OrvelDriverFlashPage> getUploadFlashPages() const;

    // The number of pages a block of this many data bytes occupies. Writer and
    // reader share it: a header whose page count differs is not a block. The
    // rule reserves three bytes beyond the header, so for lengths of 256k - 24
    // to 256k - 22 the last page holds only zeros.
    static qint64 pageCountForDataLength(qint64 dataLength);
    static quint16 checksum(const QByteArray& data);

private:
    void invalidate();
    void appendUpToLength(const CT<unsigned char>::Vector& bytes, int from);

    bool m_valid;
    int m_startPage;
    int m_pageCount;
    QByteArray m_data;
    QDateTime m_timestamp;
    quint16 m_checksum;
    int m_dataLength;
};
