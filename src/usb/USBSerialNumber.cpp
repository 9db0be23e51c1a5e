/*
 * Parses and formats serial numbers. The text constructor runs parse, which checks the length, the
 * prefix, the two letters and the digit fields in that order, and sets the valid flag only when
 * all of them pass. The field constructor marks its values valid without checking them. Comparison
 * and both formatters read the same fields, so a parsed number formats back in upper case.
 */
#include "USBSerialNumber.h"

namespace {

// Reads a field of decimal digits only: a sign or a blank inside a serial
// number makes it malformed, not a negative or shorter number.
bool readDigits(const QString& field, int& value)
{
    // The fields handed in have a fixed width, so at most four digits are accumulated and the int
    // cannot overflow; "045" steps through 0, 4, 45. value is written only on success.
    int result = 0;
    for (const QChar c : field) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + (c.unicode() - '0');
    }
    value = result;
    return true;
}

QString padded(int value, int width)
{
    // Zero-fills on the left up to width, so 7 with width 4 gives "0007".
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

} // namespace

// A default serial number is invalid, with every field at zero or its first enumerator.
USBSerialNumber::USBSerialNumber()
    : m_valid(false),
      m_instanceWildcard(false),
      m_communicationMode(ModeH),
      m_flowControl(NoFlowControl),
      m_deviceID(0),
      m_deviceVersion(0),
      m_instanceID(0)
{
}

USBSerialNumber::USBSerialNumber(const QString& text) : USBSerialNumber()
{
    parse(text);
}

USBSerialNumber::USBSerialNumber(CommunicationMehtod mode, FlowControl flow, int deviceID, int deviceVersion,
                                 int instanceID)
    : m_valid(true),
      m_instanceWildcard(false),
      m_communicationMode(mode),
      m_flowControl(flow),
      m_deviceID(deviceID),
      m_deviceVersion(deviceVersion),
      m_instanceID(instanceID)
{
}

void USBSerialNumber::parse(const QString& text)
{
    // Only the nine- and thirteen-character forms pass. Every later return leaves m_valid false,
    // while fields set before it keep their parsed values.
    if (text.size() != 9 && text.size() != 13)
        return;
    const QString lower = text.toLower();
    if (!lower.startsWith(QLatin1String("kv")))
        return;

    const QChar flow = lower.at(2);
    if (flow == QLatin1Char('a'))
        m_flowControl = NoFlowControl;
    else if (flow == QLatin1Char('b'))
        m_flowControl = RtsCtsFlowControl;
    else
        return;

    const QChar mode = lower.at(3);
    if (mode == QLatin1Char('h'))
        m_communicationMode = ModeH;
    else if (mode == QLatin1Char('p'))
        m_communicationMode = ModeP;
    else
        return;

    // The digit fields sit at fixed offsets: in "KVBP045020007" the device ID is "045" (45), the
    // version "02" (2) and the instance "0007" (7).
    if (!readDigits(lower.mid(4, 3), m_deviceID))
        return;
    if (!readDigits(lower.mid(7, 2), m_deviceVersion))
        return;

    // A nine-character text leaves the instance at 0 and not a wildcard.
    if (lower.size() == 13) {
        const QString instance = lower.mid(9, 4);
        if (instance == QLatin1String("xxxx"))
            m_instanceWildcard = true;
        else if (!readDigits(instance, m_instanceID))
            return;
    }
    m_valid = true;
}

bool USBSerialNumber::operator==(const USBSerialNumber& other) const
{
    const bool sameDevice = m_valid == other.m_valid && m_communicationMode == other.m_communicationMode
        && m_flowControl == other.m_flowControl && m_deviceID == other.m_deviceID
        && m_deviceVersion == other.m_deviceVersion;
    // With a wildcard on either side only the device part decides. Validity is part of it, so a
    // valid and an invalid number never match.
    if (m_instanceWildcard || other.m_instanceWildcard)
        return sameDevice;
    return sameDevice && m_instanceID == other.m_instanceID;
}

bool USBSerialNumber::operator!=(const USBSerialNumber& other) const
{
    return !(*this == other);
}

bool USBSerialNumber::isValid() const
{
    return m_valid;
}

bool USBSerialNumber::isInstanceWildcard() const
{
    return m_instanceWildcard;
}

QString USBSerialNumber::asDeviceSerialNumber() const
{
    if (!m_valid)
        return QString();
    return QStringLiteral("KV") + (m_flowControl == NoFlowControl ? QLatin1Char('A') : QLatin1Char('B'))
        + (m_communicationMode == ModeH ? QLatin1Char('H') : QLatin1Char('P')) + padded(m_deviceID, 3)
        + padded(m_deviceVersion, 2);
}

QString USBSerialNumber::asInstanceSerialNumber() const
{
    if (!m_valid)
        return QString();
    return asDeviceSerialNumber() + (m_instanceWildcard ? QStringLiteral("XXXX") : padded(m_instanceID, 4));
}

USBSerialNumber::CommunicationMehtod USBSerialNumber::getCommunicationMode() const
{
    return m_communicationMode;
}

USBSerialNumber::FlowControl USBSerialNumber::getFlowControl() const
{
    return m_flowControl;
}

int USBSerialNumber::getDeviceID() const
{
    return m_deviceID;
}

int USBSerialNumber::getDeviceVersion() const
{
    return m_deviceVersion;
}

int USBSerialNumber::getInstanceID() const
{
    return m_instanceID;
}

USBDeviceDescriptor USBSerialNumber::getDeviceDescriptor() const
{
    return USBDeviceDescriptor(m_deviceID, m_deviceVersion);
}
