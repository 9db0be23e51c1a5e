#include "USBGlobalSettings.h"

std::unique_ptr<USBGlobalSettings> USBGlobalSettings::s_pInstance;

USBGlobalSettings* USBGlobalSettings::getInstance()
{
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
    return bytes >= MinTransferSize && bytes <= MaxTransferSize && bytes % TransferSizeStep == 0;
}

void USBGlobalSettings::setLatency(int milliseconds) { m_latency = milliseconds; }

int USBGlobalSettings::getLatency() const { return m_latency; }

void USBGlobalSettings::setTransferSize(int bytes) { m_transferSize = bytes; }

int USBGlobalSettings::getTransferSize() const { return m_transferSize; }
