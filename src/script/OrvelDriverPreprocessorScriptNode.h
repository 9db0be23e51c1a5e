#pragma once

#include <QDomNode>
#include <QString>

class OrvelDriverDocument;

// Reads a "preprocessor" element and appends the preprocessor to the list of
// a camera declared earlier, so that a camera's preprocessors run in the
// order of their elements.
//
// Stateless; called on the thread that reads the script.
class OrvelDriverPreprocessorScriptNode
{
public:
    // The node must be a "preprocessor" element. False with one message
    // when the element is refused; the document is then left as it was.
    static bool processNode(QDomNode node, OrvelDriverDocument& document, QString& message);
};
