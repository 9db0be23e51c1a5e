// The script as a whole: which XML documents are scripts, how parse errors,
// missing files and failing elements are reported, how deep a script may
// nest, that texts and paths keep every character, and that the set-up the
// library writes for a single camera loads.

#include "OrvelDriverScriptUtil.h"
#include "ScriptTestSupport.h"
#include "TestWatchdog.h"

#include <QXmlStreamReader>

#include <sys/stat.h>

using namespace scripttest;

namespace {

// What Qt's XML parser says about a text, with the line it stops on.
QString parserMessage(const QString& text)
{
    QXmlStreamReader reader(text);
    while (!reader.atEnd())
        reader.readNext();
    EXPECT_TRUE(reader.hasError());
    return reader.errorString() + QStringLiteral("(%1)").arg(reader.lineNumber());
}

const QString s_camera = QStringLiteral("<camera serial=\"KVBP005010001\" number=\"1\"/>");

} // namespace

TEST(ScriptDocumentTest, TheDocumentHoldsOneRootBesideCommentsAndTheDeclaration)
{
    const QString invalidNodes = QStringLiteral("Invalid number of nodes in script file.");
    struct Case
    {
        const char* name;
        QString text;
        QString message; // the marker when the script loads
        int cameras;
    };
    const Case cases[] = {
        {"document type and comments around the root",
         "<!DOCTYPE OrvelScript>\n<!-- set-up -->\n<config>" + s_camera + "</config>\n<!-- end -->",
         s_untouched, 1},
        {"XML declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>" + s_camera + "</config>",
         s_untouched, 1},
        {"XML declaration, document type and comment",
         "<?xml version=\"1.0\"?><!DOCTYPE OrvelScript><!-- c --><config>" + s_camera + "</config>",
         s_untouched, 1},
        {"any root name, no children", "<anything/>", s_untouched, 0},
        {"processing instruction before the root", "<?xml-stylesheet href=\"a.xsl\"?><config/>", invalidNodes,
         0},
        {"processing instruction after the root", "<config/><?app data?>", invalidNodes, 0},
        {"processing instruction after the declaration", "<?xml version=\"1.0\"?><?app?><config/>",
         invalidNodes, 0},
    };
    ScriptFiles files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        const Outcome outcome = loadFile(files.write(c.text.toUtf8()), document);
        EXPECT_EQ(outcome.ok ? s_untouched : outcome.message, c.message);
        EXPECT_EQ(document.getCameras().count(), c.cameras);
    }
    // An empty DOM has no root either.
    OrvelDriverDocument document;
    QString message;
    EXPECT_FALSE(OrvelDriverScript::processDocument(QDomDocument(), document, message));
    EXPECT_EQ(message, invalidNodes);
}

TEST(ScriptDocumentTest, ParseErrorsGiveTheParsersMessageWithItsLine)
{
    const QString cases[] = {
        // A syntax error on line 7.
        "<config>\n<!-- 2 -->\n\n\n\n\n<camera serial=\"KVBP005010001\" number=\"1\"></pd>\n</config>",
        // A second root.
        "<config/>\n<config/>",
        "",
        "<config><calculation name=\"unterminated></calculation></config>",
        // An entity the document does not declare.
        "<config>&undeclared;</config>",
    };
    ScriptFiles files;
    for (const QString& text : cases) {
        SCOPED_TRACE(text.toStdString());
        for (bool fromFile : {true, false}) {
            OrvelDriverDocument document;
            QString message;
            const bool ok =
                fromFile ? OrvelDriverScript::loadScriptFile(files.write(text.toUtf8()), document, message)
                         : OrvelDriverScript::loadScriptText(text, document, message);
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, parserMessage(text));
            EXPECT_TRUE(document.getCameras().isEmpty());
        }
    }
    // The line is the one the error is on, directly after the text.
    EXPECT_TRUE(parserMessage(cases[0]).endsWith(QStringLiteral(".(7)")))
        << parserMessage(cases[0]).toStdString();
}

TEST(ScriptDocumentTest, FilesThatCannotBeReadAreNamedAsSuch)
{
    ScriptFiles files;
    OrvelDriverDocument document;
    EXPECT_EQ(loadFile(files.dir() + "/absent.xml", document).message, "Unable to find script file.");
    // A directory exists but cannot be read as a file.
    EXPECT_EQ(loadFile(files.dir(), document).message, "Unable to open script file.");
}

TEST(ScriptDocumentTest, DeclarationsInTheDocumentTypeAreRefusedBeforeTheyCost)
{
    // Each refused script would cost gigabytes and minutes once its
    // declarations were used; each is refused as soon as the document type
    // has been read.
    Watchdog watchdog(std::chrono::seconds(60));
    const QString refused =
        QStringLiteral("Declarations inside the document type (entities, attribute defaults) are not "
                       "supported (%1).");
    // One 4,000-character entity used 300,000 times: a 904 KB file, 1.2 GB
    // of text once expanded.
    QByteArray manyUses = "<!DOCTYPE config [\n<!ENTITY a \"" + QByteArray(4000, 'x') + "\">\n]>\n<config>";
    for (int i = 0; i < 300000; ++i)
        manyUses += "&a;";
    manyUses += "</config>";
    ASSERT_LT(manyUses.size(), OrvelDriverScriptUtil::MaximumFileSize);
    // A 100,000-character default that each of 20,000 elements would be
    // given: 4 GB of attribute values.
    QByteArray attributeDefault =
        "<!DOCTYPE config [<!ATTLIST camera note CDATA \"" + QByteArray(100000, 'y') + "\">]>\n<config>";
    for (int i = 0; i < 20000; ++i)
        attributeDefault += "<camera/>";
    attributeDefault += "</config>";
    struct Case
    {
        const char* name;
        QByteArray text;
        QString message; // the marker when the script loads
    };
    const Case cases[] = {
        {"an entity used 300,000 times", manyUses, refused.arg(3)},
        {"an attribute default", attributeDefault, refused.arg(1)},
        {"entities that expand a thousand-fold per level",
         "<!DOCTYPE config [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaa\">\n"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
         "<config>&c;</config>",
         refused.arg(3)},
        {"an empty internal subset", "<!DOCTYPE config []><config/>", refused.arg(1)},
        {"an external entity", "<!DOCTYPE config [<!ENTITY e SYSTEM \"/dev/zero\">]><config>&e;</config>",
         refused.arg(1)},
        // What a script may have: a name, identifiers (brackets in them are
        // not a subset).
        {"a document type name", "<!DOCTYPE OrvelScript><config/>", s_untouched},
        {"identifiers", "<!DOCTYPE config PUBLIC \"-//Orvel//DTD Script//EN\" 'b[2].dtd'><config/>", s_untouched},
    };
    ScriptFiles files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fromFile : {true, false}) {
            OrvelDriverDocument document;
            QString message = s_untouched;
            if (fromFile)
                OrvelDriverScript::loadScriptFile(files.write(c.text), document, message);
            else
                OrvelDriverScript::loadScriptText(QString::fromUtf8(c.text), document, message);
            EXPECT_EQ(message, c.message);
            EXPECT_TRUE(document.getCameras().isEmpty());
        }
    }
}

TEST(ScriptDocumentTest, OnlyARegularFileWithinTheSizeLimitIsRead)
{
    // Each would read for ever, block for ever or cost its size before a
    // check; each is refused before a byte is read.
    Watchdog watchdog(std::chrono::seconds(60));
    const qint64 limit = OrvelDriverScriptUtil::MaximumFileSize;
    ScriptFiles files;
    const QString fifo = files.dir() + "/fifo.xml"; // no program writes to it
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto sized = [&](qint64 size) {
        // The root and a comment that pads the script to the size.
        const QByteArray head = "<config><!--";
        const QByteArray tail = "--></config>";
        QByteArray text = head + QByteArray(int(size - head.size() - tail.size()), ' ') + tail;
        return files.write(text);
    };
    // Larger than the limit without taking the disk space: a hole.
    const QString sparse = files.write(QByteArray());
    ASSERT_TRUE(QFile::resize(sparse, 64 * limit));

    const QString notRegular = QStringLiteral("Unable to open script file: not a regular file.");
    const QString tooLarge = QStringLiteral("Unable to open script file: larger than %1 bytes.").arg(limit);
    struct Case
    {
        const char* name;
        QString path;
        QString message;
    };
    const Case cases[] = {
        {"an endless device", "/dev/zero", notRegular},
        {"a FIFO without a writer", fifo, notRegular},
        {"one byte over the limit", sized(limit + 1), tooLarge},
        {"a large sparse file", sparse, tooLarge},
        {"exactly the limit", sized(limit), s_untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelDriverDocument document;
        EXPECT_EQ(loadFile(c.path, document).message, c.message);
    }
}

TEST(ScriptDocumentTest, OnlyTheFourElementNamesAreRead)
{
    // Other elements (names compare with case), text, comments and
    // processing instructions inside the root are passed over.
    ScriptFiles files;
    OrvelDriverDocument document;
    const QString body = "some text\n<Camera serial=\"bad\"/>\n<CALCULATION/>\n<unknown><camera/></unknown>\n"
                         "<!-- <camera/> -->\n<?app data?>\n<![CDATA[ <camera/> ]]>\n"
                         + s_camera;
    EXPECT_EQ(messageFor(files, body, document), s_untouched);
    EXPECT_EQ(document.getCameraNumbers(), QVector<int>({1}));
}

TEST(ScriptDocumentTest, AFailingElementStopsTheScriptAndKeepsWhatCameBefore)
{
    ScriptFiles files;
    OrvelDriverDocument document;
    const QString body = s_camera
                         + "\n<camera serial=\"KVBP005010002\" number=\"1\"/>\n"
                           "<camera serial=\"KVBP005010003\" number=\"3\"/>";
    EXPECT_EQ(messageFor(files, body, document), "Camera \"1\" already defined (3).");
    EXPECT_EQ(document.getCameraNumbers(), QVector<int>({1}));
    EXPECT_EQ(document.getCamera(1)->getSerialNumber().asInstanceSerialNumber(), "KVBP005010001");
}

TEST(ScriptDocumentTest, NestingIsBoundedBeforeTheDocumentIsBuilt)
{
    const int limit = OrvelDriverScriptUtil::MaximumNestingDepth;
    // root, calculation, n magnitudes, the measurement; one element a line.
    const auto nested = [](int magnitudes) {
        QString text = "<config>\n" + s_camera + "\n<calculation>\n";
        for (int i = 0; i < magnitudes; ++i)
            text += "<magnitude>\n";
        text += "<measurement camera=\"1\"/>\n";
        for (int i = 0; i < magnitudes; ++i)
            text += "</magnitude>";
        return text + "</calculation></config>";
    };
    const QString tooDeep = QStringLiteral("Elements nested deeper than %1 levels (%2).");
    ScriptFiles files;
    {
        // Exactly as deep as allowed: loads, and the tree is |scan|.
        OrvelDriverDocument document;
        EXPECT_EQ(loadFile(files.write(nested(limit - 3).toUtf8()), document).message, s_untouched);
        ASSERT_EQ(document.getCalculations().count(), 1);
    }
    {
        // One level more: the element on line limit + 2 is too deep.
        OrvelDriverDocument document;
        EXPECT_EQ(loadFile(files.write(nested(limit - 2).toUtf8()), document).message,
                  tooDeep.arg(limit).arg(limit + 2));
        EXPECT_TRUE(document.getCameras().isEmpty());
    }
    {
        // A hostile depth ends with the message rather than the stack.
        OrvelDriverDocument document;
        QString message;
        EXPECT_FALSE(OrvelDriverScript::loadScriptText(nested(200000), document, message));
        EXPECT_EQ(message, tooDeep.arg(limit).arg(limit + 2));
        // Also inside an element that is not read.
        QString unread = "<config>";
        for (int i = 0; i < 100000; ++i)
            unread += "<x>";
        EXPECT_FALSE(OrvelDriverScript::loadScriptText(unread, document, message));
        EXPECT_EQ(message, tooDeep.arg(limit).arg(1));
    }
}

TEST(ScriptDocumentTest, ADocumentBuiltInCodeIsBoundedByTheExpressionReader)
{
    // processDocument takes any DOM: the expression reader bounds its own
    // recursion.
    QDomDocument dom;
    QDomElement root = dom.createElement("config");
    dom.appendChild(root);
    QDomElement camera = dom.createElement("camera");
    camera.setAttribute("serial", "KVBP005010001");
    camera.setAttribute("number", "1");
    root.appendChild(camera);
    QDomElement parent = dom.createElement("calculation");
    root.appendChild(parent);
    for (int i = 0; i < 5000; ++i) {
        QDomElement magnitude = dom.createElement("magnitude");
        parent.appendChild(magnitude);
        parent = magnitude;
    }
    parent.appendChild(dom.createElement("measurement")).toElement().setAttribute("camera", "1");

    OrvelDriverDocument document;
    QString message;
    EXPECT_FALSE(OrvelDriverScript::processDocument(dom, document, message));
    // Elements made in code have no line.
    EXPECT_EQ(message, QStringLiteral("Elements nested deeper than %1 levels (-1).")
                           .arg(OrvelDriverScriptUtil::MaximumNestingDepth));
    EXPECT_TRUE(document.getCalculations().isEmpty());
}

TEST(ScriptDocumentTest, TextsAndPathsKeepEveryCharacter)
{
    ScriptFiles files;
    ASSERT_TRUE(QDir(files.dir()).mkdir(QStringLiteral("Messdaten \u00e4\u00f6\u00fc \u6e2c\u5b9a")));
    const QString name = QStringLiteral("Spektrum \u00b5m \u6e2c\u5b9a \U0001F4C8");
    const QString body =
        s_camera + "\n<calculation name=\"" + name + "\"><measurement camera=\"1\"/></calculation>";
    {
        OrvelDriverDocument document;
        const QString path =
            files.write(scriptWithBody(body), QStringLiteral("Messdaten \u00e4\u00f6\u00fc \u6e2c\u5b9a/"
                                                             "Skript \u00e9\u00e8.xml"));
        EXPECT_TRUE(loadFile(path, document).ok);
        ASSERT_EQ(document.getCalculations().count(), 1);
        EXPECT_EQ(document.getCalculations().first().getName(), name);
    }
    {
        // A file that declares another encoding is decoded as it says.
        OrvelDriverDocument document;
        const QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<config>"
                                  + s_camera.toLatin1()
                                  + "<calculation name=\"Gr\xf6\xdf"
                                    "e\"><measurement camera=\"1\"/></calculation>"
                                    "</config>";
        EXPECT_TRUE(loadFile(files.write(latin1), document).ok);
        ASSERT_EQ(document.getCalculations().count(), 1);
        EXPECT_EQ(document.getCalculations().first().getName(), QStringLiteral("Gr\u00f6\u00dfe"));
    }
    {
        // Messages carry the texts as written.
        OrvelDriverDocument document;
        QString message;
        EXPECT_FALSE(OrvelDriverScript::loadScriptText(
            "<config>" + s_camera + "<preprocessor camera=\"1\" type=\"" + name + "\"/></config>", document,
            message));
        EXPECT_EQ(message, "Preprocessor \"" + name + "\" is unknown (1).");
    }
}

TEST(ScriptDocumentTest, TheSingleCameraSetUpLoadsForEveryModel)
{
    // The library's own script for one camera, literally.
    const QString script =
        QStringLiteral("<!DOCTYPE OrvelScript><config>    <camera serial=\"%1\" number=\"1\" "
                       "master=\"1\"/>    <calculation name=\"Camera 1\" keepscans=\"%2\">        "
                       "<measurement camera=\"1\"/>    </calculation></config>");
    const char* patterns[] = {"KVBP00501XXXX", "KVBP01201XXXX", "KVBP01101XXXX",
                              "KVBP01301XXXX", "KVBP01801XXXX", "KVBP01802XXXX"};
    for (const char* pattern : patterns) {
        for (const char* keep : {"1", "0"}) {
            SCOPED_TRACE(std::string(pattern) + " keepscans " + keep);
            OrvelDriverDocument document;
            QString message = s_untouched;
            ASSERT_TRUE(OrvelDriverScript::loadScriptText(script.arg(pattern, keep), document, message))
                << message.toStdString();
            EXPECT_EQ(message, s_untouched);

            ASSERT_EQ(document.getCameraNumbers(), QVector<int>({1}));
            const CT<OrvelDriverCamera>::Ptr camera = document.getCamera(1);
            EXPECT_EQ(camera->getSerialNumber().asInstanceSerialNumber(), pattern);
            EXPECT_TRUE(camera->isMaster());
            EXPECT_FALSE(camera->isReversed());
            EXPECT_EQ(camera->getBinning(), OrvelTraits::Binning_none);
            EXPECT_TRUE(camera->getPreprocessors().isEmpty());

            ASSERT_EQ(document.getCalculations().count(), 1);
            OrvelDriverCalculation calculation = document.getCalculations().first();
            EXPECT_EQ(calculation.getName(), "Camera 1");
            EXPECT_EQ(calculation.isKeepingScans(), QString(keep) == "1");
            EXPECT_EQ(calculation.getGatingInfo().type, OrvelDriverCalculation::GatingInfo::NoGating);
            // Its expression reads camera 1's scan.
            FakeDocumentView view;
            view.cameras[1].pixelCount = 2048;
            ASSERT_TRUE(calculation.applyCameraInfo(view).isValid());
            QString validation;
            EXPECT_TRUE(calculation.validateCalculation(view, validation)) << validation.toStdString();
            EXPECT_EQ(calculation.getValidPixelCount(), 2048);
            EXPECT_EQ(calculation.getDerivativeInfo(), OrvelDriverICalculationNode::DerivativeInfo(
                                                           OrvelDriverICalculationNode::UsesCameraData));
        }
    }
}
