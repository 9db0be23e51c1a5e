#pragma once

// Names the bit fields of a scan's state byte: bit 0 is the aux port, bits 1
// to 5 the cycle state; bits 6 and 7 carry nothing we interpret.
class OrvelDriverStateInfo
{
public:
    OrvelDriverStateInfo();
    explicit OrvelDriverStateInfo(unsigned char state);

    int getCycleState() const;
    bool getAuxPortState() const;

private:
    unsigned char m_state;
};
