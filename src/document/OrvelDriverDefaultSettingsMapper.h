#pragma once

#include "OrvelDriverISettingsMapper.h"

class OrvelDriverDocument;

// Maps the document's own records onto each camera: every camera gets a copy
// of the document's process and delay records, a camera that is not the
// master with trigger source 0 (it follows the master's triggers), and each
// camera the binning flag of its own binning, so that a camera that bins in
// hardware streams what its decoder expects.
//
// The document is read at every call, never earlier: a change between two
// calls (the background capture's averaging, say) is seen by the next one.
//
// Thread rule: that of OrvelDriverISettingsMapper; the document must outlive
// the mapper.
class OrvelDriverDefaultSettingsMapper : public OrvelDriverISettingsMapper
{
public:
    explicit OrvelDriverDefaultSettingsMapper(OrvelDriverDocument* document);

    OrvelDriverProcessSettings mapProcessSettings(OrvelDriverCamera* camera) override;
    OrvelDriverDelaySettings mapDelaySettings(OrvelDriverCamera* camera) override;
    int getScanCount() override;
    int getProcessSpeed() override;

private:
    OrvelDriverDocument* m_pDocument;
};
