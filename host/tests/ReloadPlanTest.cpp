// The reload plan: from the running settings and the fresh ones alone, which networks are
// kept, updated, added or removed, what is kept of the running settings, and what is
// refused whole.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ReloadPlan.h"

namespace {

using Networks = std::vector<std::pair<std::string, NetworkSettings>>;

// Gives the run and every section the same single point, so that points never differ between two
// results unless a test changes them afterwards. The sections come by value, and whatever points
// they carried are overwritten in that copy.
Options WithSections(std::vector<std::pair<std::string, Options>> sections)
{
    Options o;
    o.points.push_back({1, 40, 3, "line"});
    for (auto& s : sections) {
        s.second.points = o.points;
        o.networks.push_back({s.first, s.second});
    }
    return o;
}

// The networks as they would stand if each ran with exactly its section's options, so a difference
// in a plan can come only from the fresh options.
Networks Running(const Options& o)
{
    Networks running;
    for (const NetworkSection& s : o.networks) running.push_back({s.name, s.options});
    return running;
}

// Looks a network up by name because the plan's order is not that of the running sections. A
// missing name is recorded as a failure without ending the test; the Keep returned after it only
// satisfies the return type.
ReloadAction ActionOf(const ReloadPlan& plan, const std::string& name)
{
    for (const NetworkPlan& p : plan.networks) {
        if (p.name == name) return p.action;
    }
    ADD_FAILURE() << "no plan for " << name;
    return ReloadAction::Keep;
}

TEST(ReloadPlan, SectionsAreKeptUpdatedAddedAndRemovedByWhatTheDriverWouldBeTold)
{
    Options a, b, c;
    a.port = "/dev/ttyS1";
    b.port = "/dev/ttyS2";
    c.port = "/dev/ttyS3";
    Options running = WithSections({{"a", a}, {"b", b}, {"c", c}});
    Options a2 = a, b2 = b, d;
    a2.eol = "\r\n";  // applies at once: no command 11
    a2.noDrain = true;
    b2.line.baud = 19200;
    d.port = "/dev/ttyS4";
    // The fresh order differs from the running one on purpose: sections have to be matched by
    // name, not by position. Here c is gone, d is new, a differs only in settings that need no
    // update, and b has a new baud rate.
    Options fresh = WithSections({{"d", d}, {"a", a2}, {"b", b2}});
    ReloadPlan plan = PlanReload(running, Running(running), fresh);
    ASSERT_EQ(plan.refusal, "");
    EXPECT_TRUE(plan.sections);
    ASSERT_EQ(plan.networks.size(), 4u);
    EXPECT_EQ(plan.networks[0].name, "c");  // the removed come first
    EXPECT_EQ(ActionOf(plan, "c"), ReloadAction::Remove);
    EXPECT_EQ(ActionOf(plan, "d"), ReloadAction::Add);
    EXPECT_EQ(ActionOf(plan, "a"), ReloadAction::Keep);
    EXPECT_EQ(ActionOf(plan, "b"), ReloadAction::Update);
    // Index 2 is a: the removed c takes 0, then the fresh sections follow in their own order d, a,
    // b. Keep does not mean the old settings stay, since the plan still carries the fresh eol and
    // noDrain.
    EXPECT_EQ(plan.networks[2].settings.eol, "\r\n");
    EXPECT_TRUE(plan.networks[2].settings.noDrain);
}

struct ChangeCase {
    // Becomes part of the test's name through the generator of the suite, so it has to be unique
    // in the table and made of letters and digits only.
    const char* name;
    // A plain function pointer, so the lambdas of the table cannot capture; each one edits the
    // Options it is handed, which lets one row serve both shapes of configuration.
    void (*change)(Options*);
    ReloadAction action;
};

const ChangeCase kChangeCases[] = {
    {"Port", [](Options* o) { o->port = "/dev/ttyUSB9"; }, ReloadAction::Update},
    {"Baud", [](Options* o) { o->line.baud = 115200; }, ReloadAction::Update},
    {"Parity", [](Options* o) { o->line.parity = Parity::Even; }, ReloadAction::Update},
    {"Flow", [](Options* o) { o->line.flow = Flow::RtsCts; }, ReloadAction::Update},
    {"PacketMode", [](Options* o) { o->packetMode = 0; }, ReloadAction::Update},
    {"IdleTimeout", [](Options* o) { o->idleTimeout = 250; }, ReloadAction::Update},
    {"Interval", [](Options* o) { o->interval = 50; }, ReloadAction::Update},
    {"EolAppliesAtOnce", [](Options* o) { o->eol = "\r"; }, ReloadAction::Keep},
    {"LogLevelIsTheRuns", [](Options* o) { o->logLevel = 3; }, ReloadAction::Keep},
    {"PointsAreKept",
     [](Options* o) {
         o->points.push_back({2, 40, 3, "P2"});
     },
     ReloadAction::Keep},
};

class ChangeTable : public ::testing::TestWithParam<ChangeCase> {};

// Plans each change twice, once for the single network and once for a section s, and expects the
// same action, so the two paths cannot drift apart.
TEST_P(ChangeTable, OneNetworkAndASectionAreUpdatedForTheSameChanges)
{
    const ChangeCase& c = GetParam();
    // One network of the command line and the config file.
    Options running;
    running.points.push_back({1, 40, 3, "line"});
    running.config = "c.conf";
    Options fresh = running;
    c.change(&fresh);
    ReloadPlan one = PlanReload(running, {{kSingleNetworkName, running}}, fresh);
    ASSERT_EQ(one.refusal, "");
    ASSERT_EQ(one.networks.size(), 1u);
    EXPECT_FALSE(one.sections);
    EXPECT_EQ(one.networks[0].action, c.action);
    // The same change in a section.
    Options section = running, changed = running;
    c.change(&changed);
    Options sections = WithSections({{"s", section}});
    Options freshSections = WithSections({{"s", changed}});
    // WithSections has just replaced the section's points with its own single one, so the changed
    // points are put back. Without this the PointsAreKept row would compare equal points in its
    // second half.
    freshSections.networks[0].options.points = changed.points;
    ReloadPlan many = PlanReload(sections, Running(sections), freshSections);
    ASSERT_EQ(many.refusal, "");
    EXPECT_EQ(ActionOf(many, "s"), c.action);
    // What a network runs with keeps its points.
    EXPECT_EQ(one.networks[0].settings.points.size(), 1u);
    // Still 1 in the PointsAreKept row, where the fresh options hold two points: the running
    // points win.
    EXPECT_EQ(many.networks[0].settings.points.size(), 1u);
    // The flag is expected only where the fresh points differ from the running ones: true for the
    // row that makes them 2, false for the rows that leave them at 1.
    EXPECT_EQ(one.networks[0].pointsKept, changed.points.size() != 1);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTable, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every field set here differs between running and fresh, so each result shows which side it was
// taken from. Such differences do not refuse the reload; linger is the contrast, moving from 100
// to 5000.
TEST(ReloadPlan, WhatIsNotReloadedKeepsItsRunningValue)
{
    Options running;
    running.points.push_back({1, 40, 3, "line"});
    running.driver = "/opt/a.so";
    running.json = true;
    running.input = "none";
    running.mqtt.host = "127.0.0.1";
    running.linger = 100;
    Options fresh = running;
    fresh.driver = "/opt/b.so";
    fresh.json = false;
    fresh.input = "";
    fresh.mqtt.host = "10.0.0.1";
    fresh.linger = 5000;  // reloaded
    ReloadPlan plan = PlanReload(running, {{kSingleNetworkName, running}}, fresh);
    ASSERT_EQ(plan.refusal, "");
    EXPECT_EQ(plan.run.driver, "/opt/a.so");
    EXPECT_TRUE(plan.run.json);
    EXPECT_EQ(plan.run.input, "none");
    EXPECT_EQ(plan.run.mqtt.host, "127.0.0.1");
    EXPECT_EQ(plan.run.linger, 5000);
}

struct RefusalCase {
    const char* name;
    // Chooses the running shape, one section s or a single network without sections. The rows that
    // index or clear the sections need it true.
    bool sections;
    void (*change)(Options*);
    const char* refusal;
};

const RefusalCase kRefusalCases[] = {
    {"HexOfOneNetwork", false, [](Options* o) { o->hex = true; },
     "reload: --hex cannot change while running; the settings stay as they were"},
    {"HexOfASection", true, [](Options* o) { o->networks[0].options.hex = true; },
     "reload: network s: --hex cannot change while running; the settings stay as they were"},
    {"RawOut", false, [](Options* o) { o->rawOut = true; },
     "reload: --raw-out needs --hex; the settings stay as they were"},
    {"SectionsCome", false,
     [](Options* o) {
         // The section is built as a copy of the options before the list grows, so it holds no
         // sections itself.
         o->networks.push_back({"s", *o});
     },
     "reload: [network NAME] sections cannot come or go while running; the settings stay as "
     "they were"},
    {"SectionsGo", true, [](Options* o) { o->networks.clear(); },
     "reload: [network NAME] sections cannot come or go while running; the settings stay as "
     "they were"},
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

// The message is compared whole, including the network's name in front when a section is at fault.
// An empty network list shows that a refusal leaves no partial plan that could be carried out.
TEST_P(RefusalTable, ChangesNothingAndSaysWhy)
{
    const RefusalCase& c = GetParam();
    Options running = c.sections ? WithSections({{"s", Options()}}) : Options();
    Networks networks = c.sections ? Running(running) : Networks{{kSingleNetworkName, running}};
    Options fresh = running;
    c.change(&fresh);
    ReloadPlan plan = PlanReload(running, networks, fresh);
    EXPECT_EQ(plan.refusal, c.refusal);
    EXPECT_TRUE(plan.networks.empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTable, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
