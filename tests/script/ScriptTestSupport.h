#pragma once

// The script reader's tests write scripts into a temporary directory, load
// them into a fresh driver document and compare the reader's message, or
// check what the document holds. Expressions are checked by evaluating the
// built tree on a hand-made context.

#include "OrvelDriverCalculationNodeScriptNode.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverScript.h"
#include "processing/ProcessingFakes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace scripttest {

// Serial numbers of camera model (5,1) and of PD modules, by instance.
inline QString cameraSerial(int instance)
{
    return QStringLiteral("KVBP00501%1").arg(instance, 4, 10, QLatin1Char('0'));
}

inline QString pdSerial(int instance)
{
    return QStringLiteral("KVBP00601%1").arg(instance, 4, 10, QLatin1Char('0'));
}

// What a reader left: its result and its message. A successful reader must
// leave the message alone, so it starts as a marker.
struct Outcome
{
    bool ok = false;
    QString message;
};

const QString s_untouched = QStringLiteral("untouched");

// Scripts go to files of their own in one temporary directory.
class ScriptFiles
{
public:
    ScriptFiles() { EXPECT_TRUE(m_dir.isValid()); }

    QString write(const QByteArray& content, const QString& name = QString())
    {
        const QString path =
            m_dir.filePath(name.isEmpty() ? QStringLiteral("script%1.xml").arg(++m_count) : name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(content);
        return path;
    }

    QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    int m_count = 0;
};

inline Outcome loadFile(const QString& path, OrvelDriverDocument& document)
{
    Outcome outcome;
    outcome.message = s_untouched;
    outcome.ok = OrvelDriverScript::loadScriptFile(path, document, outcome.message);
    if (outcome.ok) {
        EXPECT_EQ(outcome.message, s_untouched);
    }
    return outcome;
}

// A script whose root "config" stands on line 1, so that the body's first
// line is line 2.
inline QByteArray scriptWithBody(const QString& body)
{
    return ("<config>\n" + body + "\n</config>\n").toUtf8();
}

// The message a failing body gives, or the marker when it loads.
inline QString messageFor(ScriptFiles& files, const QString& body, OrvelDriverDocument& document)
{
    const Outcome outcome = loadFile(files.write(scriptWithBody(body)), document);
    return outcome.ok ? s_untouched : outcome.message;
}

inline QString messageFor(ScriptFiles& files, const QString& body)
{
    OrvelDriverDocument document;
    return messageFor(files, body, document);
}

// The message a body gives when loaded as text, or the marker when it loads.
inline QString textMessageFor(const QString& body, OrvelDriverDocument& document)
{
    QString message = s_untouched;
    const bool ok = OrvelDriverScript::loadScriptText("<config>\n" + body + "\n</config>", document, message);
    if (ok) {
        EXPECT_EQ(message, s_untouched);
    }
    return ok ? s_untouched : message;
}

// The first element of a snippet, for the readers that take an element.
inline QDomElement elementOf(QDomDocument& dom, const QString& snippet)
{
    QString error;
    EXPECT_TRUE(dom.setContent(snippet, &error)) << error.toStdString();
    return dom.documentElement();
}

// The tree an expression snippet builds; null (with the failure recorded)
// when the reader refuses it.
inline CT<OrvelDriverICalculationNode>::Ptr buildExpression(const QString& snippet,
                                                            OrvelDriverDocument& document)
{
    QDomDocument dom;
    QDomElement element = elementOf(dom, snippet);
    OrvelDriverCalculationNodeScriptNode reader;
    QString message;
    if (!reader.processNode(element, document, message)) {
        ADD_FAILURE() << snippet.toStdString() << ": " << message.toStdString();
        return nullptr;
    }
    return reader.getCalculationNode();
}

// One step's context: the scan of each camera.
inline OrvelDriverCalculationContext contextWith(const QMap<int, ComplexVector>& scans)
{
    OrvelDriverCalculationContext context;
    for (auto it = scans.constBegin(); it != scans.constEnd(); ++it) {
        context.packets[it.key()] = OrvelDriverMeasurementPacket(0, it.value(), 0);
        context.states[it.key()] = 0;
    }
    return context;
}

inline ComplexVector valuesOf(OrvelDriverICalculationNode& node, const OrvelDriverIDocumentView& view,
                              const OrvelDriverCalculationContext& context)
{
    const USBResult setup = node.applyCameraInfo(view);
    EXPECT_TRUE(setup.isValid()) << setup.getDescription().toStdString();
    const OrvelDriverCalculationResult result = node.evaluate(context);
    EXPECT_TRUE(result.isValid());
    return result.getData();
}

} // namespace scripttest
