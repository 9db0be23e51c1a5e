/*
 * Tests single calculations and lists of calculations through whole runs. It covers validation of
 * the cameras and pixel counts a calculation reads, PD and aux gating, kept scans, the running
 * average, aborts, error reporting, the scan dump file and references between calculations.
 * RunDriver stands in for the packet processor. Its init starts a run, each step builds a context
 * with one camera's packet, state byte and PD flags and evaluates every calculation in list order
 * against shared referenced sets, and finalise closes the run. The dump tests read the file back
 * to check its big-endian 16-bit layout, and that an earlier file is replaced only once a run
 * completes.
 */
#include "OrvelDriverBinaryCalculationNode.h"
#include "OrvelDriverCalculationException.h"
#include "OrvelDriverCameraCalculationNode.h"
#include "OrvelDriverUnaryCalculationNode.h"
#include "ProcessingFakes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <limits>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/resource.h>
#endif

using Result = OrvelDriverCalculationResult;
using Gating = OrvelDriverCalculation::GatingInfo;

namespace {

const int s_camera = 1;

// One step of a run: the camera scan, the state byte whose bit 0 aux gating reads, and the PD
// flags keyed by the number a PD gate names.
struct Step
{
    ComplexVector scan;
    unsigned char state = 0;
    QMap<int, bool> pdFlags;
};

// Drives a list of calculations through a run the way the packet processor
// does: one referenced set per calculation, every calculation per step in
// list order.
class RunDriver
{
public:
    // Each calculation's set is built from the indices of the calculations it references. The
    // driver holds a reference to the caller's vector, so results stay readable there after the
    // run.
    explicit RunDriver(QVector<OrvelDriverCalculation>& calculations) : m_calculations(calculations)
    {
        for (const OrvelDriverCalculation& calculation : calculations)
            m_sets.append(OrvelDriverReferencedResultSet(calculation.getReferencedCalculationIndices()));
    }

    void init(int scanCount)
    {
        for (OrvelDriverCalculation& calculation : m_calculations)
            calculation.init(scanCount);
    }

    QStringList step(const Step& step)
    {
        // A fresh context each step; only the referenced sets carry over between steps.
        OrvelDriverCalculationContext context;
        // The packet is built from the complex scan and stamped 0; the state byte goes both into
        // the packet and into context.states.
        context.packets[s_camera] = OrvelDriverMeasurementPacket(0, step.scan, step.state);
        context.states[s_camera] = step.state;
        context.pdFlags = step.pdFlags;
        context.pReferencedResultSets = &m_sets;
        QStringList errors;
        for (int i = 0; i < m_calculations.count(); ++i) {
            QString message;
            // The list index is passed along with the context; a false return adds the message and
            // the remaining calculations still run.
            if (!m_calculations[i].processMeasurement(context, message, i))
                errors << message;
        }
        return errors;
    }

    QStringList finalise(bool aborted)
    {
        QStringList errors;
        for (OrvelDriverCalculation& calculation : m_calculations) {
            QString message;
            // Every calculation is finalised even after an earlier one failed, so the list holds
            // one message per failure.
            if (!calculation.finalise(aborted, message))
                errors << message;
        }
        return errors;
    }

private:
    QVector<OrvelDriverCalculation>& m_calculations;
    QVector<OrvelDriverReferencedResultSet> m_sets;
};

// The fake camera leaf and the valid pixel count get the same count, which is also the record
// length in the dump file.
OrvelDriverCalculation cameraCalculation(const Gating& gating = Gating(), bool keepScans = false, int pixelCount = 2)
{
    OrvelDriverCalculation calculation(std::make_shared<FakeCameraLeaf>(s_camera, pixelCount), QStringLiteral("calc"),
                                       gating, keepScans);
    calculation.setValidPixelCount(pixelCount);
    return calculation;
}

Gating gating(int type, bool state, int number)
{
    Gating info;
    info.type = type;
    info.state = state;
    info.number = number;
    return info;
}

QByteArray readFile(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeFile(const QString& name, const QByteArray& content)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Packs each value high byte first, the order the dump file is expected in; 40000 becomes the
// bytes 0x9C, 0x40.
QByteArray words(std::initializer_list<quint16> values)
{
    QByteArray bytes;
    for (quint16 v : values) {
        bytes.append(char(v >> 8));
        bytes.append(char(v & 0xFF));
    }
    return bytes;
}

} // namespace

TEST(CalculationTest, ValidationNeedsOnePixelCount)
{
    FakeDocumentView document;
    struct Row
    {
        const char* what;
        CT<OrvelDriverICalculationNode>::Ptr root;
        bool valid;
    };
    const auto leaf = [](int pixels) { return std::make_shared<FakeCameraLeaf>(s_camera, pixels); };
    QString message;

    OrvelDriverCalculation noCamera(std::make_shared<FakeReferenceLeaf>(0), QStringLiteral("ref"));
    EXPECT_FALSE(noCamera.validateCalculation(document, message));
    // A tree with no camera leaf is refused before pixel counts matter.
    EXPECT_EQ(message, QStringLiteral("Calculation \"ref\" does not use any camera data."));

    OrvelDriverCalculation mixed(std::make_shared<OrvelDriverVectorAddCalculationNode>(leaf(512), leaf(1024)),
                                 QStringLiteral("mix"));
    EXPECT_FALSE(mixed.validateCalculation(document, message));
    // Either order of the two counts is accepted.
    EXPECT_TRUE(message == "Calculation \"mix\" uses data from cameras with different pixel counts: 512, 1024."
                || message == "Calculation \"mix\" uses data from cameras with different pixel counts: 1024, 512.")
        << message.toStdString();

    OrvelDriverCalculation single(std::make_shared<OrvelDriverVectorAddCalculationNode>(leaf(1024), leaf(1024)),
                                  QStringLiteral("one"));
    EXPECT_TRUE(single.validateCalculation(document, message));
    // When every leaf agrees, validation stores that count as the valid pixel count.
    EXPECT_EQ(single.getValidPixelCount(), 1024);
}

// A host that builds an expression in code may name a camera the set-up does
// not hold; its leaf then finds no pixels. Such a calculation is refused by
// name, alone or beside a camera that exists, rather than pass with a valid
// pixel count of 0.
TEST(CalculationTest, ValidationRefusesACameraTheSetUpLacks)
{
    FakeDocumentView document;
    // Only s_camera exists in the set-up; missing names a camera with no entry.
    document.cameras[s_camera].pixelCount = 1024;
    const int missing = s_camera + 1;
    const auto camera = [](int number) { return std::make_shared<OrvelDriverCameraCalculationNode>(number); };
    const std::pair<const char*, CT<OrvelDriverICalculationNode>::Ptr> rows[] = {
        {"alone", camera(missing)},
        {"beside a camera of the set-up",
         std::make_shared<OrvelDriverVectorAddCalculationNode>(camera(s_camera), camera(missing))},
    };
    for (const auto& [what, root] : rows) {
        SCOPED_TRACE(what);
        OrvelDriverCalculation calculation(root, QStringLiteral("ghost"));
        // Applying camera info succeeds even for the missing camera; the refusal comes from
        // validation.
        ASSERT_TRUE(calculation.applyCameraInfo(document).isValid());
        QString message;
        EXPECT_FALSE(calculation.validateCalculation(document, message));
        EXPECT_EQ(message, QStringLiteral("Calculation \"ghost\" reads a camera that the set-up does not define."));
    }
}

// Steps 0 and 2 always pass the gate; steps 1 and 3 carry the row's signal.
TEST(CalculationTest, GatingDecidesWhichStepsCount)
{
    enum Signal { Absent, True, False };
    struct Row
    {
        int type;
        bool gateState;
        Signal signal;
    };
    QVector<Row> rows;
    // Two gating types times two gate states times three signals give twelve rows.
    for (int type : {int(Gating::PDGating), int(Gating::AUXGating)})
        for (bool gateState : {true, false})
            for (Signal signal : {Absent, True, False})
                rows.append({type, gateState, signal});

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int pdKey = 10;
    const int auxCamera = s_camera;

    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("type %1, gate %2, signal %3").arg(row.type).arg(row.gateState).arg(row.signal).toStdString());
        const auto stepFor = [&](int i, bool tested) {
            Step step;
            step.scan = {Complex(i + 1, 0), Complex(10 * (i + 1), 1)};
            // An untested step's signal equals the gate state, which is why it passes.
            const Signal signal = tested ? row.signal : (row.gateState ? True : False);
            if (row.type == Gating::PDGating) {
                if (signal != Absent)
                    step.pdFlags[pdKey] = signal == True;
            } else {
                // Aux gating reads bit 0 of the camera's state byte; an absent
                // camera reads as 0, so "absent" is a scan whose other bits are set.
                step.state = signal == True ? 0x3 : (signal == False ? 0x2 : 0x0);
            }
            return step;
        };

        // PD gating names the PD key and aux gating names the camera whose state byte it reads.
        // Scans are kept so each step can be inspected.
        QVector<OrvelDriverCalculation> calculations{
            cameraCalculation(gating(row.type, row.gateState, row.type == Gating::PDGating ? pdKey : auxCamera), true)};
        const QString dump = dir.filePath(QStringLiteral("gating.dat"));
        calculations[0].setScanDumpFile(dump);
        RunDriver run(calculations);
        run.init(4);
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(run.step(stepFor(i, i % 2 == 1)).isEmpty());
        EXPECT_TRUE(run.finalise(false).isEmpty());

        // An absent signal acts as false: with gate state false it passes, with gate state true it
        // is gated out.
        const bool effective = row.signal == True;
        const bool testedPass = effective == row.gateState;
        const OrvelDriverCalculation& calc = calculations[0];
        EXPECT_EQ(calc.getProcessedScanCount(), testedPass ? 4 : 2);
        ASSERT_EQ(calc.getScans().count(), 4);
        for (int i = 0; i < 4; ++i) {
            const bool counted = i % 2 == 0 || testedPass;
            EXPECT_EQ(calc.getScans()[i].getData(),
                      counted ? stepFor(i, false).scan : ComplexVector(2, Complex(0, 0)))
                << i;
        }
        // Average of steps 1..4 is 2.5, of steps 1 and 3 it is 2.
        const double mean = testedPass ? 2.5 : 2.0;
        EXPECT_TRUE(calc.getResult().isValid());
        EXPECT_EQ(calc.getResult().getData(), (ComplexVector{Complex(mean, 0), Complex(10 * mean, 1)}));
        // The dump holds a 4-byte header plus one record of two 16-bit pixels per counted step, so
        // 4 + 4 * 4 = 20 bytes when all four pass.
        EXPECT_EQ(readFile(dump).size(), 4 + 4 * calc.getProcessedScanCount());
    }
}

TEST(CalculationTest, KeptScansHoldZerosForGatedSteps)
{
    QVector<OrvelDriverCalculation> calculations{cameraCalculation(gating(Gating::AUXGating, true, s_camera), true, 3)};
    RunDriver run(calculations);
    run.init(5);
    // Aux gating with state true passes steps 0, 2 and 4, whose values 0, 2 and 4 average to 2.
    const unsigned char states[] = {1, 0, 1, 0, 1};
    for (int i = 0; i < 5; ++i) {
        Step step;
        step.scan = {Complex(i, 0), Complex(2 * i, 0), Complex(0, i)};
        step.state = states[i];
        run.step(step);
    }
    run.finalise(false);

    const QVector<Result>& scans = calculations[0].getScans();
    ASSERT_EQ(scans.count(), 5);
    for (int i : {1, 3}) {
        // A gated step still keeps a Valid scan, filled with zeros of the valid pixel count.
        EXPECT_TRUE(scans[i].isValid());
        EXPECT_EQ(scans[i].getData(), ComplexVector(3, Complex(0, 0)));
    }
    EXPECT_EQ(scans[4].getData(), (ComplexVector{Complex(4, 0), Complex(8, 0), Complex(0, 4)}));
    EXPECT_EQ(calculations[0].getProcessedScanCount(), 3);
    EXPECT_EQ(calculations[0].getResult().getData(), (ComplexVector{Complex(2, 0), Complex(4, 0), Complex(0, 2)}));
}

TEST(CalculationTest, AbortedRunLeavesNoValidAverage)
{
    QVector<OrvelDriverCalculation> calculations{cameraCalculation()};
    RunDriver run(calculations);
    run.init(10);
    run.step({realVector({2, 4}), 0, {}});
    run.step({realVector({4, 8}), 0, {}});
    // An aborted run reports no error, yet it leaves its average Invalid rather than the mean of
    // two steps.
    EXPECT_TRUE(run.finalise(true).isEmpty());
    EXPECT_EQ(calculations[0].getResult().getState(), Result::Invalid);

    // A new init resets the result to Empty before any step.
    run.init(2);
    EXPECT_EQ(calculations[0].getResult().getState(), Result::Empty);
    run.step({realVector({2, 4}), 0, {}});
    run.step({realVector({4, 8}), 0, {}});
    run.finalise(false);
    EXPECT_EQ(calculations[0].getResult().getData(), realVector({3, 6}));
}

TEST(CalculationTest, EvaluationErrorIsReported)
{
    // The normalisation node asks for PD 0 while the step supplies no PD data, so evaluation
    // fails.
    auto root = std::make_shared<OrvelDriverNormalisationCalculationNode>(std::make_shared<FakeCameraLeaf>(s_camera, 2),
                                                                          QVector<int>{0});
    QVector<OrvelDriverCalculation> calculations{OrvelDriverCalculation(root, QStringLiteral("norm"))};
    RunDriver run(calculations);
    run.init(1);
    EXPECT_EQ(run.step({realVector({1, 2}), 0, {}}),
              QStringList{"PD 0, channel 1 was not found. Unable to normalise measurement."});
    // A step that fails is not counted.
    EXPECT_EQ(calculations[0].getProcessedScanCount(), 0);
}

TEST(CalculationTest, DumpFileIsBigEndianAndSaturates)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dump = dir.filePath(QStringLiteral("scans.dat"));
    // Stands in for the file of an earlier run, which must survive until this run's file is
    // complete.
    writeFile(dump, "previous");

    QVector<OrvelDriverCalculation> calculations{cameraCalculation(gating(Gating::AUXGating, true, s_camera), false, 3)};
    calculations[0].setScanDumpFile(dump);
    RunDriver run(calculations);
    run.init(4);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Aux gating with state true: steps with state 1 are written, and the step with state 0 is
    // not.
    run.step({realVector({0.0, 1.9, 40000.0}), 1, {}});
    run.step({realVector({1.0, 2.0, 3.0}), 0, {}}); // gated: no record
    run.step({realVector({65535.9, 70000.0, -1.7}), 1, {}});
    run.step({realVector({nan, -0.5, 65535.0}), 1, {}});
    // The previous file stays until the run completes.
    EXPECT_EQ(readFile(dump), QByteArray("previous"));
    EXPECT_TRUE(QFile::exists(dump + ".tmp"));
    EXPECT_TRUE(run.finalise(false).isEmpty());

    // The header words are the scan count given to init (4) and the pixel count (3), not the
    // number of records. Three records follow, each sample truncated and saturated: 1.9 → 1,
    // 65535.9 and 70000 → 65535, and -1.7, NaN and -0.5 → 0.
    EXPECT_EQ(readFile(dump), words({4, 3, 0, 1, 40000, 65535, 65535, 0, 0, 0, 65535}));
    EXPECT_FALSE(QFile::exists(dump + ".tmp"));
}

TEST(CalculationTest, DumpHeaderKeepsLowSixteenBitsOfScanCount)
{
    QTemporaryDir dir;
    const QString dump = dir.filePath(QStringLiteral("long.dat"));
    QVector<OrvelDriverCalculation> calculations{cameraCalculation(Gating(), false, 70000)};
    calculations[0].setScanDumpFile(dump);
    RunDriver run(calculations);
    // No step runs, yet finalise still writes the header.
    run.init(40000);
    EXPECT_TRUE(run.finalise(false).isEmpty());
    // 40000 fits in 16 bits as 0x9C40; the pixel count 70000 keeps only its low 16 bits, 4464.
    EXPECT_EQ(readFile(dump), words({0x9C40, 70000 & 0xFFFF}));
}

// A calculation whose dump path holds the file of an earlier run.
class PreviousDumpFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        writeFile(dump, "previous");
        calculations[0].setScanDumpFile(dump);
    }

    // Members initialise in declaration order; dump needs dir and run needs calculations, so this
    // order must stay.
    QTemporaryDir dir;
    const QString dump = dir.filePath(QStringLiteral("scans.dat"));
    QVector<OrvelDriverCalculation> calculations{cameraCalculation()};
    RunDriver run{calculations};
};

TEST_F(PreviousDumpFileTest, AbortedRunKeepsIt)
{
    run.init(3);
    run.step({realVector({1, 2}), 0, {}});
    // Aborting removes the temporary file and leaves the previous one in place.
    EXPECT_TRUE(run.finalise(true).isEmpty());
    EXPECT_EQ(readFile(dump), QByteArray("previous"));
    EXPECT_FALSE(QFile::exists(dump + ".tmp"));

    // Switching the dump off leaves files alone.
    calculations[0].setScanDumpFile(QString());
    // An empty path switches the dump off for the next run.
    RunDriver again(calculations);
    again.init(1);
    again.step({realVector({1, 2}), 0, {}});
    EXPECT_TRUE(again.finalise(false).isEmpty());
    EXPECT_EQ(readFile(dump), QByteArray("previous"));
}

TEST(CalculationTest, UnopenableDumpFileIsAnErrorOfTheRun)
{
    QTemporaryDir dir;
    // The parent directory does not exist, so the temporary file cannot be created.
    const QString dump = dir.filePath(QStringLiteral("missing/scans.dat"));
    const QString expected = QStringLiteral("Unable to open temporary scan dump file \"%1.tmp\".").arg(dump);

    QVector<OrvelDriverCalculation> calculations{cameraCalculation(gating(Gating::AUXGating, true, s_camera))};
    calculations[0].setScanDumpFile(dump);
    RunDriver run(calculations);
    run.init(2);
    // The failure surfaces on the first evaluated step and again at finalise.
    EXPECT_EQ(run.step({realVector({1, 2}), 1, {}}), QStringList{expected});
    EXPECT_EQ(run.finalise(false), QStringList{expected});

    // Also when no step was evaluated at all.
    run.init(1);
    // State 0 is gated out, so this step reports nothing; finalise still reports the failure.
    EXPECT_TRUE(run.step({realVector({1, 2}), 0, {}}).isEmpty());
    EXPECT_EQ(run.finalise(false), QStringList{expected});
}

TEST(CalculationTest, UnreplaceableDumpFileIsAnErrorOfTheRun)
{
    QTemporaryDir dir;
    // A non-empty directory at the dump name cannot be replaced by the file.
    const QString dump = dir.filePath(QStringLiteral("occupied"));
    ASSERT_TRUE(QDir().mkpath(dump + "/inside"));
    QVector<OrvelDriverCalculation> calculations{cameraCalculation()};
    calculations[0].setScanDumpFile(dump);
    RunDriver run(calculations);
    run.init(1);
    EXPECT_TRUE(run.step({realVector({1, 2}), 0, {}}).isEmpty());
    const QStringList errors = run.finalise(false);
    ASSERT_EQ(errors.count(), 1);
    // Only the dump path is required in the message; the temporary file must be gone afterwards.
    EXPECT_TRUE(errors[0].contains(dump)) << errors[0].toStdString();
    EXPECT_FALSE(QFile::exists(dump + ".tmp"));
}

#ifdef Q_OS_LINUX
// Lets this process write at most a few bytes to any file, as a full disk would.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // process.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the old handler comes back, so an over-limit write in between
        // cannot end the process.
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool isActive() const { return m_active; }

private:
    rlimit m_old;
    void (*m_oldHandler)(int);
    bool m_active = false;
};

TEST(CalculationTest, DumpFileThatCannotBeWrittenIsAnErrorOfTheRun)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dump = dir.filePath(QStringLiteral("scans.dat"));
    writeFile(dump, "previous");
    const QString expected = QStringLiteral("Unable to write to temporary scan dump file \"%1.tmp\".").arg(dump);
    struct Row
    {
        const char* what;
        int pixels; // a record beyond the stream's buffer is written at once
        bool failsInStep;
    };
    const Row rows[] = {{"failure on the final flush", 2, false}, {"failure while writing a record", 20000, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QVector<OrvelDriverCalculation> calculations{cameraCalculation(Gating(), false, row.pixels)};
        calculations[0].setScanDumpFile(dump);
        RunDriver run(calculations);
        QStringList stepErrors;
        QStringList finalErrors;
        {
            // Six bytes hold the 4-byte header but not the header plus a 2-pixel record of 4 more
            // bytes.
            const FileSizeLimit limit(6);
            ASSERT_TRUE(limit.isActive());
            run.init(1);
            stepErrors = run.step({ComplexVector(row.pixels, Complex(1, 0)), 0, {}});
            // The row that fails in a step finalises as aborted and expects no second message; the
            // other finalises normally and fails on the flush.
            finalErrors = run.finalise(row.failsInStep);
        }
        if (row.failsInStep) {
            EXPECT_EQ(stepErrors, QStringList{expected});
            EXPECT_TRUE(finalErrors.isEmpty());
        } else {
            EXPECT_TRUE(stepErrors.isEmpty());
            EXPECT_EQ(finalErrors, QStringList{expected});
        }
        EXPECT_EQ(readFile(dump), QByteArray("previous"));
        EXPECT_FALSE(QFile::exists(dump + ".tmp"));
    }
}
#endif

// The previous file may only go when the new one takes its place.
TEST_F(PreviousDumpFileTest, FailedReplacementKeepsIt)
{
    run.init(1);
    EXPECT_TRUE(run.step({realVector({1, 2}), 0, {}}).isEmpty());
    // Someone removes the temporary file while the run still writes to it.
    ASSERT_TRUE(QFile::remove(dump + ".tmp"));
    const QStringList errors = run.finalise(false);
    ASSERT_EQ(errors.count(), 1);
    // With the temporary file gone the rename fails, and the message names both files.
    EXPECT_EQ(errors[0], QStringLiteral("Unable to rename temporary scan dump file \"%1.tmp\" to \"%1\".").arg(dump));
    EXPECT_EQ(readFile(dump), QByteArray("previous"));
}

TEST(CalculationTest, ReferenceSeesTheResultOfTheSameStep)
{
    // Calculation 1 reads calculation 0's result of the same step, doubled; its valid pixel count
    // is set by hand, as cameraCalculation does.
    QVector<OrvelDriverCalculation> calculations{
        cameraCalculation(),
        OrvelDriverCalculation(
            std::make_shared<OrvelDriverScalarMultiplyCalculationNode>(std::make_shared<FakeReferenceLeaf>(0), 2.0),
            QStringLiteral("twice"), Gating(), true),
    };
    calculations[1].setValidPixelCount(2);
    RunDriver run(calculations);
    run.init(3);
    for (int i = 0; i < 3; ++i)
        run.step({realVector({double(i), 1.0}), 0, {}});
    run.finalise(false);
    const QVector<Result>& scans = calculations[1].getScans();
    // Step i scans (i, 1), so the doubled reference is (2i, 2).
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(scans[i].getData(), realVector({2.0 * i, 2.0})) << i;
}

// A referencing calculation that is gated out must still consume the step's
// referenced result; otherwise its next evaluated step pairs with a stale one.
TEST(CalculationTest, GatedReferencerNeverSeesStaleResults)
{
    QVector<OrvelDriverCalculation> calculations{
        cameraCalculation(gating(Gating::PDGating, true, 0)),
        OrvelDriverCalculation(std::make_shared<FakeReferenceLeaf>(0), QStringLiteral("ref"),
                               gating(Gating::AUXGating, true, s_camera), true),
    };
    calculations[1].setValidPixelCount(2);
    RunDriver run(calculations);
    run.init(6);
    struct Row
    {
        bool referencedPasses;
        bool referencerPasses;
    };
    // Only steps 2 and 4 pass both gates. Step 3 shows that a referencer passing its own gate
    // while the referenced calculation is gated out also keeps zeros.
    const Row rows[] = {{true, false}, {true, false}, {true, true}, {false, true}, {true, true}, {false, false}};
    for (int i = 0; i < 6; ++i) {
        Step step;
        step.scan = realVector({double(i), 0.0});
        step.pdFlags[0] = rows[i].referencedPasses;
        step.state = rows[i].referencerPasses ? 1 : 0;
        EXPECT_TRUE(run.step(step).isEmpty());
    }
    run.finalise(false);

    const QVector<Result>& scans = calculations[1].getScans();
    ASSERT_EQ(scans.count(), 6);
    for (int i = 0; i < 6; ++i) {
        const bool evaluated = rows[i].referencedPasses && rows[i].referencerPasses;
        EXPECT_EQ(scans[i].getData(), evaluated ? realVector({double(i), 0.0}) : realVector({0.0, 0.0})) << i;
    }
    EXPECT_EQ(calculations[1].getProcessedScanCount(), 2);
    // The referencer averages steps 2 and 4: (2 + 4) / 2 = 3.
    EXPECT_EQ(calculations[1].getResult().getData(), realVector({3.0, 0.0}));
}

TEST(CalculationTest, ReferencedResultSetCompleteness)
{
    OrvelDriverReferencedResultSet set(QSet<int>{0, 3});
    EXPECT_FALSE(set.isComplete());
    // Index 1 is not referenced and does not count toward completeness.
    set.addResult(Result(realVector({1})), 1);
    set.addResult(Result(realVector({2})), 0);
    EXPECT_FALSE(set.isComplete());
    set.addResult(Result(realVector({3})), 3);
    // A second result for index 3 in the same round does not replace the first, as getResult(3)
    // shows.
    set.addResult(Result(realVector({4})), 3);
    EXPECT_TRUE(set.isComplete());
    EXPECT_EQ(set.getResult(3).getData(), realVector({3}));
    // clear starts a new round that needs both indices again.
    set.clear();
    EXPECT_FALSE(set.isComplete());
    set.addResult(Result(realVector({5})), 0);
    set.addResult(Result(realVector({6})), 3);
    EXPECT_TRUE(set.isComplete());

    // A set referencing nothing is complete from the start.
    EXPECT_TRUE(OrvelDriverReferencedResultSet(QSet<int>()).isComplete());
}
