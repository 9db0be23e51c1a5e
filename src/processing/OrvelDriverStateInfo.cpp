/*
 * Holds one state byte and reads its fields by shift and mask; the default object reads as state
 * 0.
 */
#include "OrvelDriverStateInfo.h"

OrvelDriverStateInfo::OrvelDriverStateInfo() : m_state(0) {}

OrvelDriverStateInfo::OrvelDriverStateInfo(unsigned char state) : m_state(state) {}

int OrvelDriverStateInfo::getCycleState() const
{
    // 0x2A gives (42 >> 1) & 31 = 21, with the aux port off.
    return (m_state >> 1) & 31;
}

bool OrvelDriverStateInfo::getAuxPortState() const
{
    return (m_state & 1) != 0;
}
