/*
 * Checks the display text of each MediaError constructor. Status errors put the step name and
 * OSStatus into the text, and encoder statuses add an "encoder" prefix. bad_output appends the
 * AnnexBError text after "bad encoder output: ".
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "media/annexb.h"
#include "media/error.h"

using quillmar_media::annexb::AnnexBError;
using quillmar_media::error::MediaError;

TEST(MediaError, DisplaysEachKind) {
    const std::pair<MediaError, std::string> media[] = {
        {MediaError::permission_denied(), "screen recording permission not granted"},
        {MediaError::display_not_found(7), "display 7 not found"},
        {MediaError::no_displays(), "no displays available"},
        {MediaError::invalid_config("width 0"), "invalid config: width 0"},
        {MediaError::capture("stream stopped"), "capture failed: stream stopped"},
        {MediaError::os_status("CVPixelBufferPoolCreate", -6661),
         "CVPixelBufferPoolCreate failed (OSStatus -6661)"},
        {MediaError::encoder_status("VTCompressionSessionCreate", -12902),
         "encoder VTCompressionSessionCreate failed (OSStatus -12902)"},
        {MediaError::bad_output(AnnexBError::bad_length_size(3)),
         "bad encoder output: unsupported NAL length prefix size 3"},
        {MediaError::bad_output(AnnexBError::truncated(12)),
         "bad encoder output: truncated AVCC data at offset 12"},
        {MediaError::bad_output(AnnexBError::empty_nal(4)),
         "bad encoder output: empty NAL unit at offset 4"},
        {MediaError::source_state("already running"), "source state: already running"},
        {MediaError::unsupported(), "not supported on this platform"},
    };
    // to_string is called unqualified and is found by argument-dependent lookup on MediaError.
    for (const auto& [e, text] : media)
        EXPECT_EQ(to_string(e), text);
}
