#include "src/engine/pipeline.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"

using namespace nimbex;

TEST(Pipeline, ValuesAndModeFromSetting) {
    EXPECT_STREQ(to_string(PipelineStage::AUTO_INJECT), "auto_inject");
    EXPECT_STREQ(to_string(PipelineStage::PAR2), "par2");
    EXPECT_STREQ(to_string(PipelineMode::PIPELINED), "pipelined");
    EXPECT_EQ(pipeline_mode_from_setting("pipelined"), PipelineMode::PIPELINED);
    EXPECT_EQ(pipeline_mode_from_setting("Pipelined"), PipelineMode::SEQUENTIAL);
    EXPECT_EQ(pipeline_mode_from_setting(""), PipelineMode::SEQUENTIAL);
}

TEST(Pipeline, WhoBlocksPacking) {
    struct Row {
        PipelineStage stage;
        bool blocks_sequential;
        bool blocks_pipelined;
    };
    const Row rows[] = {
        {PipelineStage::IDLE, false, false},       {PipelineStage::IO_CHECK, true, true},
        {PipelineStage::DUPE_CHECK, true, true},   {PipelineStage::AUTO_INJECT, true, true},
        {PipelineStage::PACKING, true, true},      {PipelineStage::PAR2, true, true},
        {PipelineStage::UPLOADING, true, false},   {PipelineStage::CLEANUP, true, false},
        {PipelineStage::DONE, false, false},       {PipelineStage::FAILED, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_string(r.stage));
        PipelineManager seq(PipelineMode::SEQUENTIAL), pipe(PipelineMode::PIPELINED);
        EXPECT_TRUE(seq.can_start_packing());
        EXPECT_TRUE(pipe.can_start_packing());
        for (auto* m : {&seq, &pipe}) {
            m->set_stage(1, PipelineStage::DONE);
            m->set_stage(2, r.stage);
        }
        EXPECT_EQ(seq.can_start_packing(), !r.blocks_sequential);
        EXPECT_EQ(pipe.can_start_packing(), !r.blocks_pipelined);
    }
    // Switching the mode changes the answer for the same table.
    PipelineManager m;
    m.set_stage(4, PipelineStage::UPLOADING);
    EXPECT_FALSE(m.can_start_packing());
    m.set_mode(PipelineMode::PIPELINED);
    EXPECT_TRUE(m.can_start_packing());
}

TEST(Pipeline, SignalsAndLogLines) {
    PipelineManager m;
    QSignalSpy stages(&m, &PipelineManager::stage_changed);
    QSignalSpy errors(&m, &PipelineManager::pipeline_error);
    log_capture_start();
    EXPECT_EQ(m.get_stage(7), PipelineStage::IDLE);
    m.set_stage(7, PipelineStage::PACKING);
    m.set_stage(7, PipelineStage::PACKING);
    m.complete_task(7);
    EXPECT_EQ(m.get_stage(7), PipelineStage::DONE);
    m.fail_task(7);
    m.fail_task(8, "7zz exited with 2");
    std::string logged = log_capture_take();

    ASSERT_EQ(stages.count(), 2);  // DONE and FAILED are never announced as stages
    EXPECT_EQ(stages.at(0).at(0).toInt(), 7);
    EXPECT_EQ(stages.at(0).at(1).toString(), "packing");
    ASSERT_EQ(errors.count(), 2);
    EXPECT_EQ(errors.at(0).at(1).toString(), "");
    EXPECT_EQ(errors.at(1).at(1).toString(), "7zz exited with 2");
    EXPECT_EQ(m.get_stage(7), PipelineStage::FAILED);
    EXPECT_NE(logged.find("Task #7 → stage: packing"), std::string::npos);
    EXPECT_NE(logged.find("Task #7 pipeline completed."), std::string::npos);
    EXPECT_NE(logged.find("Task #7 pipeline failed: \n"), std::string::npos);

    m.set_stage(7, PipelineStage::UPLOADING);  // after DONE/FAILED a stage replaces it
    EXPECT_EQ(m.get_stage(7), PipelineStage::UPLOADING);
    m.cleanup_task(7);
    m.cleanup_task(99);
    EXPECT_EQ(m.get_stage(7), PipelineStage::IDLE);
}
