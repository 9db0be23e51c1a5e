#pragma once

#include <QString>

#include <vector>

// Draws one calculation's averaged result, magnitude against pixel, into a
// PNG file with Qt's own painting classes; needs no display.
class OrvelExamplePlot
{
public:
    static bool writePng(const QString& path, const QString& title, const std::vector<double>& magnitudes);
};
