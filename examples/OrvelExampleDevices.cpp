/*
 * Builds emulated cameras and PD modules on the simulated bus, either from a measurement script's
 * XML or as one camera for the single-device set-up. plugForScript walks the root's child
 * elements, hands each camera and pd element to plugCamera or plugPd, and records for each
 * calculation whether it is gated; gatedCalculations returns that record. Both plug methods check
 * the serial against s_serial and turn the XXXX wildcard into 0001, keeping each device in
 * m_cameras or m_pds for describe to list. Gated PD channels get their sync function only after
 * the whole script is read, since a calculation may name a PD declared after it.
 */
#include "OrvelExampleDevices.h"

#include "SimBus.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QXmlStreamReader>

#include <cmath>
#include <map>

namespace {

// KVBP, device ID (3 digits), device version (2), instance (4 digits or XXXX).
const QRegularExpression s_serial(QStringLiteral("^KVBP(\\d{3})(\\d{2})(\\d{4}|XXXX)$"));

// The firmware each emulated model gets: one its driver accepts.
std::uint16_t firmwareFor(int deviceId)
{
    // Device IDs without a case of their own get firmware major 1.
    switch (deviceId) {
    case 5:
        return 2;
    case 11:
        return 3;
    case 13:
        return 2;
    case 18:
        return 6;
    default:
        return 1;
    }
}

// The test ignores case; a missing attribute reads as an empty string and so as false.
bool isTrue(const QString& value)
{
    const QString lower = value.toLower();
    return lower == QLatin1String("1") || lower == QLatin1String("true");
}

} // namespace

bool OrvelExampleDevices::plugForScript(const QString& path, QString& message)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    QXmlStreamReader xml(&file);
    std::map<int, std::shared_ptr<sim::PdDevice>> pdsByNumber;
    std::map<int, QSet<int>> gatedChannels; // PD number -> channels 0 (ch1) and 1 (ch2)
    // Element nesting depth is 1 for the root and 2 for its children; deeper elements are skipped,
    // so only top-level set-up entries are read.
    int depth = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // The depth goes down before the start-element test, so it matches the element opened
        // next.
        if (token == QXmlStreamReader::EndElement)
            --depth;
        if (token != QXmlStreamReader::StartElement)
            continue;
        // The set-up's elements are the root's children.
        if (++depth != 2)
            continue;
        const auto attributes = xml.attributes();
        if (xml.name() == QLatin1String("camera")) {
            if (!plugCamera(attributes.value(QLatin1String("serial")).toString(),
                            isTrue(attributes.value(QLatin1String("master")).toString()), message))
                return false;
        } else if (xml.name() == QLatin1String("pd")) {
            if (!plugPd(attributes.value(QLatin1String("serial")).toString(), message))
                return false;
            // plugPd has just appended this PD, so back() is it. A missing number attribute reads
            // as 0, and a repeated number keeps the later PD.
            pdsByNumber[attributes.value(QLatin1String("number")).toInt()] = m_pds.back();
        } else if (xml.name() == QLatin1String("calculation")) {
            const QString pdGate = attributes.value(QLatin1String("pdgate")).toString();
            // One entry is pushed for every calculation element, gated or not, so indexes follow
            // script order. A calculation counts as gated when pdgate is non-empty or an auxgate
            // attribute exists at all, whatever its value.
            m_gated.push_back(!pdGate.isEmpty() || attributes.hasAttribute(QLatin1String("auxgate")));
            // "pd:channel" entries, separated by commas.
            for (const QString& entry : pdGate.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QStringList fields = entry.split(QLatin1Char(':'));
                // Channels are 1-based in the script and stored 0-based: "2:1" puts channel 0 into
                // PD 2's set. Entries without exactly one colon are dropped, and non-numeric
                // fields read as 0.
                if (fields.size() == 2)
                    gatedChannels[fields[0].toInt()].insert(fields[1].toInt() - 1);
            }
        }
    }
    // A PD channel that a calculation is gated on misses every other
    // trigger, so both gate states get scans. Only those channels: a
    // calculation normalised by a channel needs it in sync on every scan.
    for (const auto& [number, channels] : gatedChannels) {
        const auto pd = pdsByNumber.find(number);
        // A gate on a PD number that no pd element declared is left alone.
        if (pd == pdsByNumber.end())
            continue;
        // The init-capture copies the set. A structured binding cannot be named in a lambda
        // capture before C++20, and the copy also outlives this map.
        pd->second->setSyncFunction([channels = channels](std::uint64_t packet, int channel) {
            // Ungated channels are in sync on every packet; gated ones only on even packets (0, 2,
            // 4, ...).
            return !channels.contains(channel) || packet % 2 == 0;
        });
    }
    // The library reports what is wrong with the script itself.
    return true;
}

void OrvelExampleDevices::plugSingleCamera(int deviceId, int deviceVersion)
{
    QString ignored;
    // For (18, 1) this builds "KVBP01801XXXX", which plugCamera turns into the sync master
    // KVBP018010001. Any failure message is discarded.
    plugCamera(QStringLiteral("KVBP%1%2XXXX")
                   .arg(deviceId, 3, 10, QLatin1Char('0'))
                   .arg(deviceVersion, 2, 10, QLatin1Char('0')),
               true, ignored);
}

bool OrvelExampleDevices::plugCamera(const QString& serial, bool master, QString& message)
{
    const QRegularExpressionMatch match = s_serial.match(serial);
    if (!match.hasMatch()) {
        message = QStringLiteral("cannot emulate a camera with the serial number \"%1\"").arg(serial);
        return false;
    }
    sim::CameraDevice::Config config;
    config.deviceId = match.captured(1).toInt();
    config.deviceVersion = match.captured(2).toInt();
    config.firmwareMajor = firmwareFor(config.deviceId);
    // Instance XXXX becomes 0001, and any other instance is kept as written.
    config.serialNumber = QString(serial).replace(QLatin1String("XXXX"), QLatin1String("0001")).toStdString();
    config.syncMaster = master;
    try {
        // If plugging throws, nothing is appended, so m_cameras.back() below is the camera just
        // plugged.
        m_cameras.push_back(sim::CameraDevice::plug(config));
    } catch (const std::exception& e) {
        message =
            QStringLiteral("cannot emulate camera %1: %2").arg(serial, QString::fromLocal8Bit(e.what()));
        return false;
    }
    // A smooth spectrum-like line with a little movement from scan to scan.
    m_cameras.back()->setPixelFunction([](std::uint64_t scan, int pixel) {
        // The line is a Gaussian peak near pixel 0.45 × 2048 ≈ 922 on a base of 2000, plus a
        // ripple (scan*7 + pixel) % 50 in 0..49. For example, scan 0 at pixel 922 gives about 2000
        // + 30000 + 22 = 32022, within uint16.
        const double x = pixel / 2048.0;
        return std::uint16_t(2000 + 30000 * std::exp(-40 * (x - 0.45) * (x - 0.45))
                             + (scan * 7 + pixel) % 50);
    });
    // The aux input toggles from scan to scan, so calculations gated on
    // either state of it both get scans.
    m_cameras.back()->setAuxPort([](std::uint64_t scan) { return scan % 2 == 1; });
    return true;
}

bool OrvelExampleDevices::plugPd(const QString& serial, QString& message)
{
    const QRegularExpressionMatch match = s_serial.match(serial);
    // Only device ID 006 is emulated as a PD module; a well-formed camera serial is refused here.
    if (!match.hasMatch() || match.captured(1) != QLatin1String("006")) {
        message = QStringLiteral("cannot emulate a PD module with the serial number \"%1\"").arg(serial);
        return false;
    }
    sim::PdDevice::Config config;
    config.serialNumber = QString(serial).replace(QLatin1String("XXXX"), QLatin1String("0001")).toStdString();
    m_pds.push_back(sim::PdDevice::plug(config));
    return true;
}

QString OrvelExampleDevices::describe() const
{
    // The result has one line per camera, then one per PD; it is an empty string when nothing was
    // plugged.
    QStringList lines;
    for (const auto& camera : m_cameras)
        lines << QStringLiteral("  emulated camera %1 (%2,%3), firmware %4%5")
                     .arg(QString::fromStdString(camera->serialNumber()))
                     .arg(camera->config().deviceId)
                     .arg(camera->config().deviceVersion)
                     .arg(camera->config().firmwareMajor)
                     .arg(camera->config().syncMaster ? QStringLiteral(", sync master") : QString());
    for (const auto& pd : m_pds)
        lines << QStringLiteral("  emulated PD module %1").arg(QString::fromStdString(pd->serialNumber()));
    return lines.join(QLatin1Char('\n'));
}
