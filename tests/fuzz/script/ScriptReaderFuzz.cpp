// The script reader on any text, loaded into a fresh document: from memory
// (the text as UTF-8) or from a file (decoded as its declaration or byte
// order mark says), as the first byte picks. A script that fails says why;
// one that loads leaves the message alone and loads the same way again.

#include "FuzzInput.h"
#include "OrvelDriverDocument.h"
#include "OrvelDriverScript.h"

#include <QTemporaryFile>

namespace {

const QString s_untouched = QStringLiteral("untouched");

bool load(const QByteArray& bytes, bool fromFile, OrvelDriverDocument& document, QString& message)
{
    message = s_untouched;
    if (!fromFile)
        return OrvelDriverScript::loadScriptText(QString::fromUtf8(bytes), document, message);
    QTemporaryFile file;
    FUZZ_CHECK(file.open());
    file.write(bytes);
    file.close();
    return OrvelDriverScript::loadScriptFile(file.fileName(), document, message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const bool fromFile = input.flag();
    const CT<unsigned char>::Vector rest = input.rest();
    const QByteArray bytes(reinterpret_cast<const char*>(rest.constData()), rest.size());

    OrvelDriverDocument document;
    QString message;
    const bool loaded = load(bytes, fromFile, document, message);
    if (!loaded) {
        FUZZ_CHECK(!message.isEmpty() && message != s_untouched);
        return 0;
    }
    FUZZ_CHECK(message == s_untouched);
    OrvelDriverDocument again;
    FUZZ_CHECK(load(bytes, fromFile, again, message));
    FUZZ_CHECK(again.getCameraNumbers() == document.getCameraNumbers());
    FUZZ_CHECK(again.getPDNumbers() == document.getPDNumbers());
    FUZZ_CHECK(again.getCalculations().count() == document.getCalculations().count());
    return 0;
}
