#pragma once

#include <QDomNode>
#include <QString>

class OrvelDriverDocument;

// Reads a "camera" element: serial number, camera number, master and
// reverse flags and binning; adds the camera to the document.
//
// Stateless; called on the thread that reads the script.
class OrvelDriverCameraScriptNode
{
public:
    // The node must be a "camera" element. False with one message when the
    // element is refused; the document is then left as it was.
    static bool processNode(QDomNode node, OrvelDriverDocument& document, QString& message);
};
