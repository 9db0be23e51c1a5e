// A host built against the installed package by nothing but the README's
// recipe: the public header, and the library as the package or pkg-config
// names it. No device is plugged, so it checks what needs none: the version,
// and that failures reach the host as OrvelLibException with their codes.
// Exit status 0 when everything matched.

#include <OrvelLibDocument.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

bool throwsCode(const char* what, OrvelLibException::ErrorCode expected, const std::function<void()>& call)
{
    try {
        call();
    } catch (const OrvelLibException& e) {
        if (e.getErrorCode() == expected)
            return true;
        std::printf("%s: code %d (%s), expected %d\n", what, int(e.getErrorCode()), e.getDescription().c_str(),
                    int(expected));
        return false;
    } catch (...) {
        std::printf("%s: something else than OrvelLibException\n", what);
        return false;
    }
    std::printf("%s: nothing thrown\n", what);
    return false;
}

} // namespace

int main()
{
    int major = 0;
    int minor = 0;
    OrvelLibDocument::getVersion(&major, &minor);
    bool ok = major == 8 && minor == 3;
    if (!ok)
        std::printf("version %d.%d, expected 8.3\n", major, minor);

    OrvelLibDocument document;
    ok &= throwsCode("a run before initialisation", OrvelLibException::NotInitialised,
                     [&] { document.runMeasurement(); });
    ok &= throwsCode("a missing script", OrvelLibException::ScriptFileError,
                     [&] { document.initialiseScript("/nonexistent/setup.xml"); });
    ok &= throwsCode("a camera that is not there", OrvelLibException::ConnectError,
                     [&] { document.initialiseSingleDevice(OrvelLibDocument::SingleDevice_18_1, false); });
    std::printf("version %d.%d, failures crossed as OrvelLibException\n", major, minor);
    return ok ? 0 : 1;
}
