#pragma once

#include <QDomDocument>
#include <QString>

class OrvelDriverDocument;

// Reads a measurement script into a document. The script is an XML document
// whose one root element (any name) holds, in order, "camera", "pd",
// "preprocessor" and "calculation" elements; other nodes are skipped. An
// element can only refer to what earlier elements declared.
//
// Every operation returns false with one message on the first failure; what
// earlier elements added stays in the document (the caller discards it).
//
// Stateless; called on one thread at a time per document.
class OrvelDriverScript
{
public:
    // The file is read as bytes and decoded as its XML declaration or byte
    // order mark says, UTF-8 by default. Only a regular file of at most
    // OrvelDriverScriptUtil::MaximumFileSize bytes is read; anything else (a
    // device, a FIFO, a larger file) is refused before a byte is read.
    static bool loadScriptFile(const QString& path, OrvelDriverDocument& document, QString& message);
    static bool loadScriptText(const QString& text, OrvelDriverDocument& document, QString& message);
    static bool processDocument(const QDomDocument& dom, OrvelDriverDocument& document, QString& message);

private:
    // Parses without namespace processing, first checking that no element
    // nests deeper than OrvelDriverScriptUtil::MaximumNestingDepth and that
    // a document type declares nothing (no internal subset), so the parse
    // costs a small multiple of the text's size. On a parse error the
    // parser's message with its line in parentheses.
    template <typename Source>
    static bool parse(const Source& source, QDomDocument& dom, QString& message);
};
