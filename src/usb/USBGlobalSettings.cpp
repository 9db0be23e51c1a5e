/*
 * Creates the process-wide settings on first use and checks latency and transfer size against the
 * chip ranges before storing them atomically.
 */
#include "USBGlobalSettings.h"

std::unique_ptr<USBGlobalSettings> USBGlobalSettings::s_pInstance;

USBGlobalSettings* USBGlobalSettings::getInstance()
{
    // Created on the first call and kept until the process ends.
    if (!s_pInstance)
        s_pInstance.reset(new USBGlobalSettings());
    return s_pInstance.get();
}

bool USBGlobalSettings::isValidLatency(int milliseconds)
{
    return milliseconds >= MinLatency && milliseconds <= MaxLatency;
}

bool USBGlobalSettings::isValidTransferSize(int bytes)
{
    // Example: 1000 fails because it is not a multiple of 64; 1024 passes.
    return bytes >= MinTransferSize && bytes <= MaxTransferSize && bytes % TransferSizeStep == 0;
}

bool USBGlobalSettings::setLatency(int milliseconds)
{
    if (!isValidLatency(milliseconds))
        return false;
    // Stored only after validation, so a refused value leaves the old one in place.
    m_latency = milliseconds;
    return true;
}

int USBGlobalSettings::getLatency() const { return m_latency.load(); }

bool USBGlobalSettings::setTransferSize(int bytes)
{
    if (!isValidTransferSize(bytes))
        return false;
    m_transferSize = bytes;
    return true;
}

int USBGlobalSettings::getTransferSize() const { return m_transferSize.load(); }
