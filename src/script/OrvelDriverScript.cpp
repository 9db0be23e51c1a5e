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
#include <QXmlStreamReader>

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
    QFile file(path);
    if (!file.exists()) {
        message = QStringLiteral("Unable to find script file.");
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("Unable to open script file.");
        return false;
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        message = QStringLiteral("Unable to open script file.");
        return false;
    }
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
