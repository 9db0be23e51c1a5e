#include "OrvelDriverScript.h"

#include "OrvelDriverCalculationScriptNode.h"
#include "OrvelDriverCameraScriptNode.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverPDScriptNode.h"
#include "OrvelDriverPreprocessorScriptNode.h"
#include "OrvelDriverScriptUtil.h"

#include <QByteArray>
#include <QDomProcessingInstruction>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString parseError(const QString& parserMessage, qint64 line)
{
    return parserMessage + QStringLiteral("(%1)").arg(line);
}

// Qt's DOM keeps the XML declaration as a processing instruction beside the
// root; it is part of the document's syntax, not a node of the script.
bool isXmlDeclaration(const QDomNode& node)
{
    return node.isProcessingInstruction() && node.toProcessingInstruction().target() == QLatin1String("xml");
}

// Whether a document type declaration carries an internal subset: a "["
// outside the quoted public and system identifiers.
bool hasInternalSubset(QStringView declaration)
{
    QChar quote;
    for (const QChar c : declaration) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('[')) {
            return true;
        }
    }
    return false;
}

const QString s_unableToOpen = QStringLiteral("Unable to open script file.");

// Reads the whole file into `content`, refusing what is not a regular file
// or is larger than the limit before a byte of it is read. The file is
// opened without blocking (a FIFO without a writer would otherwise wait in
// open for ever) and examined through the opened descriptor, so nothing can
// be swapped in between the check and the read.
bool readScriptFile(const QString& path, QByteArray& content, QString& message)
{
    const qint64 limit = OrvelDriverScriptUtil::MaximumFileSize;
    QFile file;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        message = s_unableToOpen;
        return false;
    }
    struct stat status = {};
    const bool examined = ::fstat(fd, &status) == 0;
    const bool regular = examined && S_ISREG(status.st_mode);
    if (!regular || status.st_size > limit) {
        ::close(fd);
        // A directory cannot be opened as a file at all.
        message = !examined || S_ISDIR(status.st_mode) ? s_unableToOpen
                  : !regular                           ? OrvelDriverScriptUtil::notARegularFile()
                                                       : OrvelDriverScriptUtil::fileTooLarge();
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        message = s_unableToOpen;
        return false;
    }
#else
    const QFileInfo info(path);
    if (!info.isFile() && !info.isDir()) {
        message = OrvelDriverScriptUtil::notARegularFile();
        return false;
    }
    if (info.size() > limit) {
        message = OrvelDriverScriptUtil::fileTooLarge();
        return false;
    }
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        message = s_unableToOpen;
        return false;
    }
#endif
    // One byte more than allowed tells a file that grew since it was examined.
    content = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        message = s_unableToOpen;
        return false;
    }
    if (content.size() > limit) {
        message = OrvelDriverScriptUtil::fileTooLarge();
        return false;
    }
    return true;
}

} // namespace

template <typename Source>
bool OrvelDriverScript::parse(const Source& source, QDomDocument& dom, QString& message)
{
    // Building a DOM recurses once per level, in Qt and in the readers after
    // it: a hostile script of deeply nested elements would overflow the
    // stack. The streaming reader keeps its own stack, so a first pass with
    // it bounds the depth before the DOM is built by the same parser.
    QXmlStreamReader scan(source);
    scan.setNamespaceProcessing(false);
    int depth = 0;
    while (!scan.atEnd()) {
        const QXmlStreamReader::TokenType token = scan.readNext();
        // Declarations are refused before any of them is used: an entity
        // used many times, or an attribute default that every element gets,
        // would cost many times the script's size.
        if (token == QXmlStreamReader::DTD && hasInternalSubset(scan.text())) {
            message = OrvelDriverScriptUtil::declarationsInDocumentType(int(scan.lineNumber()));
            return false;
        }
        if (token == QXmlStreamReader::StartElement && ++depth > OrvelDriverScriptUtil::MaximumNestingDepth) {
            message = OrvelDriverScriptUtil::nestedTooDeeply(int(scan.lineNumber()));
            return false;
        }
        if (token == QXmlStreamReader::EndElement)
            --depth;
    }
    if (scan.hasError()) {
        message = parseError(scan.errorString(), scan.lineNumber());
        return false;
    }

    QXmlStreamReader reader(source);
    reader.setNamespaceProcessing(false);
    QString parserMessage;
    int line = 0;
    int column = 0;
    if (!dom.setContent(&reader, false, &parserMessage, &line, &column)) {
        message = parseError(parserMessage, line);
        return false;
    }
    return true;
}

bool OrvelDriverScript::loadScriptFile(const QString& path, OrvelDriverDocument& document, QString& message)
{
    if (!QFileInfo::exists(path)) {
        message = QStringLiteral("Unable to find script file.");
        return false;
    }
    QByteArray content;
    if (!readScriptFile(path, content, message))
        return false;
    QDomDocument dom;
    if (!parse(content, dom, message))
        return false;
    return processDocument(dom, document, message);
}

bool OrvelDriverScript::loadScriptText(const QString& text, OrvelDriverDocument& document, QString& message)
{
    QDomDocument dom;
    if (!parse(text, dom, message))
        return false;
    return processDocument(dom, document, message);
}

bool OrvelDriverScript::processDocument(const QDomDocument& dom, OrvelDriverDocument& document,
                                        QString& message)
{
    int count = 0;
    QDomNode root;
    for (QDomNode node = dom.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isComment() || isXmlDeclaration(node))
            continue;
        ++count;
        root = node;
    }
    if (count != 1) {
        message = QStringLiteral("Invalid number of nodes in script file.");
        return false;
    }

    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isComment())
            continue;
        // Empty for a node that is not an element: skipped like unknown tags.
        const QString tag = node.toElement().tagName();
        bool ok = true;
        if (tag == QLatin1String("camera")) {
            ok = OrvelDriverCameraScriptNode::processNode(node, document, message);
        } else if (tag == QLatin1String("pd")) {
            ok = OrvelDriverPDScriptNode::processNode(node, document, message);
        } else if (tag == QLatin1String("preprocessor")) {
            ok = OrvelDriverPreprocessorScriptNode::processNode(node, document, message);
        } else if (tag == QLatin1String("calculation")) {
            OrvelDriverCalculationScriptNode reader;
            ok = reader.processNode(node, document, message);
        }
        if (!ok)
            return false;
    }
    return true;
}
