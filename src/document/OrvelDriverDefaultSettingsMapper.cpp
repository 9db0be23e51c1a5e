/*
 * Turns the document's records into per-camera settings, reading the document again at every call.
 * mapProcessSettings copies the process record, switches a non-master camera to the internal
 * trigger source and sets each camera's own binning. Delay settings are copied unchanged, and the
 * scan count and process speed come straight from the process record.
 */
#include "OrvelDriverDefaultSettingsMapper.h"

#include "OrvelAssert.h"
#include "OrvelDriverCamera.h"
#include "OrvelDriverDocument.h"

OrvelDriverDefaultSettingsMapper::OrvelDriverDefaultSettingsMapper(OrvelDriverDocument* document)
    : m_pDocument(document)
{
    // Every mapping reads through this pointer, so a null document is rejected here rather than at
    // the first call.
    ORVEL_ASSERT(m_pDocument);
}

OrvelDriverProcessSettings OrvelDriverDefaultSettingsMapper::mapProcessSettings(OrvelDriverCamera* camera)
{
    ORVEL_ASSERT(camera);
    OrvelDriverProcessSettings settings(m_pDocument->getProcessSettings());
    if (!camera->isMaster())
        settings.setProperty(OrvelDriverProcessSettings::TriggerSource,
                             int(OrvelTraits::TriggerSource_internal));
    // The camera's decoder reads its scans at the camera's own binning; a
    // camera that bins in hardware must be told the same.
    settings.setProperty(OrvelDriverProcessSettings::Binning, int(camera->getBinning()));
    return settings;
}

OrvelDriverDelaySettings OrvelDriverDefaultSettingsMapper::mapDelaySettings(OrvelDriverCamera* /*camera*/)
{
    return OrvelDriverDelaySettings(m_pDocument->getDelaySettings());
}

int OrvelDriverDefaultSettingsMapper::getScanCount()
{
    return m_pDocument->getProcessSettings().getProperty(OrvelDriverProcessSettings::ScanCount).toInt();
}

int OrvelDriverDefaultSettingsMapper::getProcessSpeed()
{
    return m_pDocument->getProcessSettings().getProperty(OrvelDriverProcessSettings::ProcessSpeed).toInt();
}
