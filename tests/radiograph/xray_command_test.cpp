// The radiograph command words as a process: one table of (arguments, files present) ->
// (standard error, exit status, directories created). Every case also checks that nothing that
// was present changed and that no file appeared: these commands never write a result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radiograph_fixtures.h"
#include "support/paths.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// What stands at x.jpg.
enum class Img { None, Jpeg, NotJpeg, TooLarge };

// One row of the table. The optionals left unset mean that file is not written, status defaults to
// 1 so error rows need not set it, and the image defaults to the test JPEG.
struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program
    // The pack directory is made when any of these three is set.
    std::optional<std::string> instance = {};      // pack/instance.json
    std::optional<std::string> segmentation = {};  // pack/segmentation.json
    std::optional<std::string> anchors = {};       // pack/rpn-anchors.f32
    Img image = Img::Jpeg;
    // Other entries made first: "name" an empty file, "name/" a directory, "name|" a FIFO.
    std::vector<std::string> present = {};
    // Compared whole, so "" means nothing may appear on standard error.
    std::string err;  // the whole standard error
    int status = 1;
    // Paths relative to the case directory, without a trailing slash. They are listed in the
    // std::map order of the snapshot: "a", "a/b", "a/b/c".
    std::vector<std::string> created = {};  // directories the run creates, sorted
    // A value starting "@help " is replaced in run_case by the help text captured for that word.
    std::string out = {};  // the whole standard output; "@help WORD" for that command's help
};

// The run shared by most rows: pack, image and output are relative paths, resolved in each case's
// own directory.
const std::vector<std::string> kRun = {"xray", "pack", "--image", "x.jpg", "--output", "out"};
// Printed on standard error before the error line by every segment row.
const std::string kSam = "Native SAM currently requires macOS Core ML.\n";

// The whole standard error a failing run must produce: one line naming the error.
std::string error_line(const std::string& name) { return "error: " + name + "\n"; }

const std::string& anchors() {
    // A function-local static, so the 1,636,800 anchor bytes are built once and copied into each
    // row.
    static const std::string a = valid_anchors();
    return a;
}

// A case of a valid instance-detection pack whose instance.json is `config`.
Case instance_case(std::string name, std::string config, std::string error) {
    // Every instance row expects out to be created, since the output directory is made before the
    // pack is read.
    return {.name = std::move(name), .args = kRun, .instance = std::move(config), .anchors = anchors(),
            .err = error_line(error), .created = {"out"}};
}

// A segmentation pack needs no anchors file, so none is written.
Case segmentation_case(std::string name, std::string config, std::string error) {
    return {.name = std::move(name), .args = kRun, .segmentation = std::move(config), .err = error_line(error),
            .created = {"out"}};
}

// Builds the whole table. The cases later in the list mostly differ from a valid pack in one
// respect each.
std::vector<Case> cases() {
    const Members inst = instance_members();
    const Members seg = segmentation_members();
    // Runs that pass every check still stop at the model step with this error. A row expecting ok
    // therefore shows that all its inputs were accepted.
    const std::string ok = "CoreMLRequiresMacOS";
    // Printed on standard output, with status 0, when the xray word is given with no arguments.
    const std::string usage = "usage: orvo xray MODELPACK --image IMAGE --output DIRECTORY\n";
    std::vector<Case> c = {
        // Usage and the dispatch's help.
        {.name = "alone", .args = {"xray"}, .err = "", .status = 0, .out = usage},
        {.name = "help first", .args = {"xray", "--help"}, .err = "", .status = 0, .out = "@help xray"},
        {.name = "help later", .args = {"xray", "pack", "-h", "x"}, .err = "", .status = 0, .out = "@help xray"},
        {.name = "segment help", .args = {"segment", "--help"}, .err = "", .status = 0, .out = "@help segment"},

        // Arguments.
        {.name = "option without value", .args = {"xray", "pack", "--image"}, .err = error_line("MissingArgument")},
        {.name = "lone word", .args = {"xray", "pack", "extra"}, .err = error_line("MissingArgument")},
        {.name = "last option without value",
         .args = {"xray", "pack", "--image", "x.jpg", "--output"},
         .err = error_line("MissingArgument")},
        {.name = "value that looks like an option",
         .args = {"xray", "pack", "--image", "--output", "out"},
         .err = error_line("MissingArgument")},
        {.name = "unknown option", .args = {"xray", "pack", "--size", "5"}, .err = error_line("UnknownArgument")},
        {.name = "option in another case",
         .args = {"xray", "pack", "--Image", "x.jpg"},
         .err = error_line("UnknownArgument")},
        {.name = "joined value", .args = {"xray", "pack", "--image=x.jpg", "--output=out"},
         .err = error_line("UnknownArgument")},
        {.name = "no image", .args = {"xray", "pack", "--output", "out"}, .err = error_line("ImageRequired")},
        {.name = "no image nor output", .args = {"xray", "pack"}, .err = error_line("ImageRequired")},
        {.name = "no output", .args = {"xray", "pack", "--image", "x.jpg"}, .err = error_line("OutputRequired")},
        {.name = "empty output",
         .args = {"xray", "pack", "--image", "x.jpg", "--output", ""},
         .err = error_line("BadPathName")},

        // The output directory and earlier results.
        {.name = "no pack: directory made, then Core ML", .args = kRun, .err = error_line(ok), .created = {"out"}},
        {.name = "missing parents made",
         .args = {"xray", "pack", "--image", "x.jpg", "--output", "a/b/c"},
         .err = error_line(ok),
         .created = {"a", "a/b", "a/b/c"}},
        {.name = "existing directory accepted", .args = kRun, .present = {"out/"}, .err = error_line(ok)},
        {.name = "output is a file", .args = kRun, .present = {"out"}, .err = error_line("NotDir")},
        {.name = "output parent is a file",
         .args = {"xray", "pack", "--image", "x.jpg", "--output", "f/sub"},
         .present = {"f"},
         .err = error_line("NotDir")},
        // The pack is not read: its broken configuration and the missing image never show.
        {.name = "overlay present",
         .args = kRun,
         .instance = "{",
         .image = Img::None,
         .present = {"out/", "out/overlay.svg"},
         .err = error_line("OutputAlreadyExists")},
        {.name = "effusion mask present, trailing slash",
         .args = {"xray", "pack", "--image", "x.jpg", "--output", "out/"},
         .present = {"out/", "out/effusion.pgm"},
         .err = error_line("OutputAlreadyExists")},
        {.name = "directory named findings.json",
         .args = kRun,
         .present = {"out/", "out/findings.json/"},
         .err = error_line("OutputAlreadyExists")},
        {.name = "FIFO named findings.json does not block",
         .args = kRun,
         .present = {"out/", "out/findings.json|"},
         .err = error_line("OutputAlreadyExists")},

        // Pack kind.
        {.name = "pack with neither configuration",
         .args = kRun,
         .present = {"pack/", "pack/sam-encoder.mlmodelc/"},
         .err = error_line(ok),
         .created = {"out"}},
        {.name = "pack is a file", .args = kRun, .present = {"pack"}, .err = error_line("NotDir"), .created = {"out"}},
        {.name = "both configurations: instance wins",
         .args = kRun,
         .instance = valid_instance(),
         .segmentation = "{",
         .anchors = anchors(),
         .err = error_line(ok),
         .created = {"out"}},
        {.name = "both configurations: instance judged alone",
         .args = kRun,
         .instance = with_member(inst, "classes", "13"),
         .segmentation = valid_segmentation(),
         .err = error_line("UnsupportedInstanceConfig"),
         .created = {"out"}},
        {.name = "FIFO as instance.json does not block",
         .args = kRun,
         .present = {"pack/", "pack/instance.json|"},
         .err = error_line("NotAFile"),
         .created = {"out"}},
        {.name = "FIFO as the anchors file does not block",
         .args = kRun,
         .instance = valid_instance(),
         .present = {"pack/rpn-anchors.f32|"},
         .err = error_line("NotAFile"),
         .created = {"out"}},
        {.name = "directory as instance.json",
         .args = kRun,
         .present = {"pack/", "pack/instance.json/"},
         .err = error_line("IsDir"),
         .created = {"out"}},

        // The image (after a valid pack).
        {.name = "second image wins",
         .args = {"xray", "pack", "--image", "missing.jpg", "--output", "out", "--image", "x.jpg"},
         .instance = valid_instance(),
         .anchors = anchors(),
         .err = error_line(ok),
         .created = {"out"}},
        {.name = "second image wins (missing)",
         .args = {"xray", "pack", "--image", "x.jpg", "--output", "out", "--image", "missing.jpg"},
         .instance = valid_instance(),
         .anchors = anchors(),
         .err = error_line("FileNotFound"),
         .created = {"out"}},
        {.name = "image missing",
         .args = kRun,
         .instance = valid_instance(),
         .anchors = anchors(),
         .image = Img::None,
         .err = error_line("FileNotFound"),
         .created = {"out"}},
        {.name = "image not a JPEG",
         .args = kRun,
         .instance = valid_instance(),
         .anchors = anchors(),
         .image = Img::NotJpeg,
         .err = error_line("UnsupportedPlatform"),
         .created = {"out"}},
        {.name = "FIFO as the image does not block",
         .args = kRun,
         .instance = valid_instance(),
         .anchors = anchors(),
         .image = Img::None,
         .present = {"x.jpg|"},
         .err = error_line("NotAFile"),
         .created = {"out"}},
        {.name = "FIFO as the image of a segmentation pack does not block",
         .args = kRun,
         .segmentation = valid_segmentation(),
         .image = Img::None,
         .present = {"x.jpg|"},
         .err = error_line("NotAFile"),
         .created = {"out"}},
        {.name = "image above the size cap",
         .args = kRun,
         .instance = valid_instance(),
         .anchors = anchors(),
         .image = Img::TooLarge,
         .err = error_line("InputFileTooLarge"),
         .created = {"out"}},

        // instance.json: size, reading rules, values.
        instance_case("valid instance pack", valid_instance(), ok),
        instance_case("config of 65536 bytes", padded(valid_instance(), 65536), ok),
        instance_case("config of 65537 bytes", padded(valid_instance(), 65537), "InputTooLarge"),
        instance_case("empty config", "", "SyntaxError"),
        instance_case("truncated config", "{\"architecture\": ", "SyntaxError"),
        instance_case("text after the object", valid_instance() + "x", "SyntaxError"),
        instance_case("an array, not an object", "[1, 2]", "UnexpectedToken"),
        instance_case("a string, not an object", "\"maskrcnn-effusion-v1\"", "UnexpectedToken"),
        instance_case("extra keys of every kind", object_text([&] {
                          // Unknown keys of every JSON kind: nested objects and arrays, a boolean,
                          // null and mixed arrays. One is placed before architecture, so unknown
                          // members come both first and last.
                          Members m = inst;
                          m.insert(m.begin(), {"notes", R"({"a": [1, {"b": null}], "c": "x"})"});
                          m.emplace_back("flag", "true");
                          m.emplace_back("list", "[[], [{}], 1.5, -3, \"s\"]");
                          m.emplace_back("nothing", "null");
                          return m;
                      }()),
                      ok),
        instance_case("escaped key", object_text([&] {
                          Members m = inst;
                          // Index 2 is classes in the order of instance_members. Only the key is
                          // escaped; its value stays 14.
                          m[2].first = "cl\\u0061sses";  // "classes" once the escape is decoded
                          return m;
                      }()),
                      ok),
        instance_case("whole number as 640.0", with_member(inst, "image_size", "640.0"), ok),
        instance_case("whole number as 6.4e2", with_member(inst, "image_size", "6.4e2"), ok),
        instance_case("whole number as a string", with_member(inst, "image_size", "\"640\""), ok),
        instance_case("fractional", with_member(inst, "image_size", "640.5"), "InvalidNumber"),
        instance_case("negative", with_member(inst, "image_size", "-640"), "Overflow"),
        instance_case("above 2^64-1", with_member(inst, "image_size", "18446744073709551616"), "Overflow"),
        instance_case("2^64-1: a number, the wrong value", with_member(inst, "image_size", "18446744073709551615"),
                      "UnsupportedInstanceConfig"),
        instance_case("string that is not a number", with_member(inst, "image_size", "\"640px\""), "InvalidCharacter"),
        instance_case("threshold string that is not a number", with_member(inst, "mask_threshold", "\"nan\""),
                      "InvalidCharacter"),
        instance_case("threshold as a string", with_member(inst, "mask_threshold", "\"0.5\""), ok),
        instance_case("threshold beyond f32 is infinite", with_member(inst, "mask_threshold", "1e39"),
                      "UnsupportedInstanceConfig"),
        instance_case("number for the architecture", with_member(inst, "architecture", "5"), "UnexpectedToken"),
        instance_case("array for a number", with_member(inst, "classes", "[14]"), "UnexpectedToken"),
        instance_case("null for a number", with_member(inst, "rpn_topk", "null"), "UnexpectedToken"),
        instance_case("boolean for a threshold", with_member(inst, "score_threshold", "true"), "UnexpectedToken"),
        instance_case("key given twice, same value", object_text([&] {
                          Members m = inst;
                          // A second classes member with the same value 14: the duplicate is
                          // refused even though the values agree.
                          m.emplace_back("classes", "14");
                          return m;
                      }()),
                      "DuplicateField"),
        instance_case("missing mask_threshold", without_member(inst, "mask_threshold"), "MissingField"),
        instance_case("missing architecture", without_member(inst, "architecture"), "MissingField"),
        instance_case("architecture in another case", with_member(inst, "architecture", "\"MaskRCNN-effusion-v1\""),
                      "UnsupportedInstanceConfig"),
        instance_case("feature levels reordered",
                      with_member(inst, "feature_shapes",
                                  "[[256, 80, 80], [256, 160, 160], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "UnsupportedInstanceConfig"),
        instance_case("feature entry channels last",
                      with_member(inst, "feature_shapes",
                                  "[[160, 160, 256], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "UnsupportedInstanceConfig"),
        instance_case("feature entries as strings and 256.0",
                      with_member(inst, "feature_shapes",
                                  "[[\"256\", 160, 160], [256.0, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      ok),
        instance_case("four feature entries",
                      with_member(inst, "feature_shapes", "[[256, 160, 160], [256, 80, 80], [256, 40, 40], [256, 20, 20]]"),
                      "UnexpectedToken"),
        instance_case("six feature entries",
                      with_member(inst, "feature_shapes",
                                  "[[256, 160, 160], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10], "
                                  "[256, 5, 5]]"),
                      "UnexpectedToken"),
        instance_case("feature entry of two numbers",
                      with_member(inst, "feature_shapes",
                                  "[[256, 160], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "UnexpectedToken"),
        instance_case("feature entry of four numbers",
                      with_member(inst, "feature_shapes",
                                  "[[256, 160, 160, 1], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "UnexpectedToken"),
        instance_case("feature entry not an array",
                      with_member(inst, "feature_shapes", "[256, [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "UnexpectedToken"),
        instance_case("feature value fractional",
                      with_member(inst, "feature_shapes",
                                  "[[256, 160.5, 160], [256, 80, 80], [256, 40, 40], [256, 20, 20], [256, 10, 10]]"),
                      "InvalidNumber"),
        instance_case("image_size 641", with_member(inst, "image_size", "641"), "UnsupportedInstanceConfig"),
        instance_case("classes 13", with_member(inst, "classes", "13"), "UnsupportedInstanceConfig"),
        instance_case("effusion_label 5", with_member(inst, "effusion_label", "5"), "UnsupportedInstanceConfig"),
        instance_case("anchor_count 102299", with_member(inst, "anchor_count", "102299"), "UnsupportedInstanceConfig"),
        instance_case("rpn_topk 999", with_member(inst, "rpn_topk", "999"), "UnsupportedInstanceConfig"),
        instance_case("max_detections 101", with_member(inst, "max_detections", "101"), "UnsupportedInstanceConfig"),
        instance_case("mask pixels 0", with_member(inst, "minimum_mask_pixels", "0"), ok),
        instance_case("mask pixels 409600", with_member(inst, "minimum_mask_pixels", "409600"), ok),
        instance_case("mask pixels 409601", with_member(inst, "minimum_mask_pixels", "409601"),
                      "UnsupportedInstanceConfig"),
        {.name = "invalid config: anchors never looked at",
         .args = kRun,
         .instance = with_member(inst, "rpn_topk", "10"),
         .err = error_line("UnsupportedInstanceConfig"),
         .created = {"out"}},

        // rpn-anchors.f32.
        {.name = "anchors missing",
         .args = kRun,
         .instance = valid_instance(),
         .err = error_line("FileNotFound"),
         .created = {"out"}},
    };
    // Each threshold at the edges of (0, 1) and inside.
    for (const char* t : {"rpn_nms_threshold", "model_score_threshold", "box_nms_threshold", "score_threshold",
                          "mask_threshold"}) {
        // 0 and 1 are both refused for every threshold, while 0.5 is accepted, so each threshold
        // must lie strictly between 0 and 1.
        c.push_back(instance_case(std::string(t) + " 0", with_member(inst, t, "0"), "UnsupportedInstanceConfig"));
        c.push_back(instance_case(std::string(t) + " 1", with_member(inst, t, "1"), "UnsupportedInstanceConfig"));
        c.push_back(instance_case(std::string(t) + " 0.5", with_member(inst, t, "0.5"), ok));
    }
    // Starts from a valid instance row and swaps in the given anchor bytes.
    auto with_anchors = [&](std::string name, std::string bytes, std::string error) {
        Case k = instance_case(std::move(name), valid_instance(), std::move(error));
        k.anchors = std::move(bytes);
        return k;
    };
    // 1,636,816 is one record more than the 1,636,800 expected and is refused by size. 1,636,784,
    // one record short, fails on shape instead.
    c.push_back(with_anchors("anchors of 1636816 bytes", anchors_of_size(1636816), "InputTooLarge"));
    c.push_back(with_anchors("anchors of 1636784 bytes", anchors_of_size(1636784), "InstanceShapeMismatch"));
    // An empty anchors file counts as a shape mismatch, not as a missing file.
    c.push_back(with_anchors("anchors of 0 bytes", "", "InstanceShapeMismatch"));
    // Record 7 of the valid anchors spans x -23 to -7: x1 set to x2.
    c.push_back(with_anchors("anchor x1 equal to x2", anchors_with(7, 0, -7.0f), "InvalidAnchors"));
    // The last record has 102299 % 660 = 659, so y1 = 649; setting y2 to −1000 puts it above y1.
    c.push_back(with_anchors("anchor y1 above y2", anchors_with(102299, 3, -1000.0f), "InvalidAnchors"));
    // A NaN is written into each of the four values of the last record in turn, one row per field.
    for (int field = 0; field < 4; ++field)
        c.push_back(with_anchors("NaN anchor value " + std::to_string(field), anchors_with(102299, field, NAN),
                                 "InvalidAnchors"));
    // Record 0 spans x −30 to −14; here its x2 becomes infinite.
    c.push_back(with_anchors("infinite anchor", anchors_with(0, 2, INFINITY), "InvalidAnchors"));

    // segmentation.json.
    for (const char* arch : {"chex-unet-effusion-v1", "biovil-unet-effusion-v1", "raw-gray-mask-class-v1",
                             "deeplab-effusion-v1"})
        c.push_back(segmentation_case(std::string("valid ") + arch, valid_segmentation(arch), ok));
    // Names the error the segmentation rows refuse values with.
    const std::string unsupported = "UnsupportedSegmentationConfig";
    // Lets the image-size row check the chex architecture, as well as deeplab, from a config that
    // is valid apart from that one value.
    const Members chex = segmentation_members("chex-unet-effusion-v1");
    std::vector<Case> s = {
        segmentation_case("segmentation config of 65536 bytes", padded(valid_segmentation(), 65536), ok),
        segmentation_case("segmentation config of 65537 bytes", padded(valid_segmentation(), 65537), "InputTooLarge"),
        segmentation_case("class threshold absent", without_member(seg, "class_threshold"), ok),
        segmentation_case("class threshold 0", with_member(seg, "class_threshold", "0"), ok),
        segmentation_case("class threshold 1", with_member(seg, "class_threshold", "1"), ok),
        segmentation_case("class threshold 1.5", with_member(seg, "class_threshold", "1.5"), unsupported),
        segmentation_case("class threshold -0.1", with_member(seg, "class_threshold", "-0.1"), unsupported),
        segmentation_case("pixel threshold 0", with_member(seg, "pixel_threshold", "0"), unsupported),
        segmentation_case("pixel threshold 1", with_member(seg, "pixel_threshold", "1"), unsupported),
        segmentation_case("pixel threshold missing", without_member(seg, "pixel_threshold"), "MissingField"),
        segmentation_case("label missing", without_member(seg, "label"), "MissingField"),
        segmentation_case("mask pixels missing", without_member(seg, "minimum_mask_pixels"), "MissingField"),
        segmentation_case("label in another case", with_member(seg, "label", "\"effusion\""), unsupported),
        segmentation_case("label given twice", object_text([&] {
                              // A repeated label is refused even with an identical value.
                              Members m = seg;
                              m.emplace_back("label", "\"Effusion\"");
                              return m;
                          }()),
                          "DuplicateField"),
        segmentation_case("image size 640 (deeplab)", with_member(seg, "image_size", "640"), unsupported),
        segmentation_case("image size 640 (chex)", with_member(chex, "image_size", "640"), unsupported),
        segmentation_case("instance architecture", with_member(seg, "architecture", "\"maskrcnn-effusion-v1\""),
                          unsupported),
        segmentation_case("mask pixels 262144", with_member(seg, "minimum_mask_pixels", "262144"), ok),
        segmentation_case("mask pixels 262145", with_member(seg, "minimum_mask_pixels", "262145"), unsupported),
        segmentation_case("label not a string", with_member(seg, "label", "[\"Effusion\"]"), "UnexpectedToken"),
        {.name = "invalid segmentation config: image never opened",
         .args = kRun,
         .segmentation = with_member(seg, "label", "\"Pneumothorax\""),
         .image = Img::None,
         .err = error_line(unsupported),
         .created = {"out"}},
        {.name = "segmentation: image missing",
         .args = kRun,
         .segmentation = valid_segmentation("chex-unet-effusion-v1"),
         .image = Img::None,
         .err = error_line("FileNotFound"),
         .created = {"out"}},
        {.name = "segmentation: image not a JPEG",
         .args = kRun,
         .segmentation = valid_segmentation("raw-gray-mask-class-v1"),
         .image = Img::NotJpeg,
         .err = error_line("UnsupportedPlatform"),
         .created = {"out"}},

        // The other two words: nothing is validated, nothing created, and both fail.
        {.name = "segment", .args = {"segment"}, .err = kSam + error_line(ok)},
        {.name = "segment with words", .args = {"segment", "enc.mlmodelc", "dec.mlmodelc", "--image", "x.jpg"},
         .err = kSam + error_line(ok)},
        {.name = "detect", .args = {"detect", "pack", "--image", "x.jpg", "--output", "out"}, .err = error_line(ok)},
    };
    // The segmentation rows are moved onto the end of the main list, after the instance rows.
    c.insert(c.end(), std::make_move_iterator(s.begin()), std::make_move_iterator(s.end()));
    return c;
}

// Everything under `root`: directories (with a trailing "/") and files with their bytes
// (FIFOs and files above 4 MB by kind and size only).
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Keys are relative paths, and directories carry a trailing "/". The map keeps them sorted,
    // which gives run_case its created list in order.
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Directories are recorded with no contents, so only their presence is compared.
        if (e.is_directory()) {
            entries[rel + "/"] = "";
        } else if (!e.is_regular_file()) {
            entries[rel] = "(special)";
        } else if (e.file_size() > (4u << 20)) {
            entries[rel] = "(size " + std::to_string(e.file_size()) + ")";
        } else {
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            entries[rel] = ss.str();
        }
    }
    return entries;
}

// The entry form is chosen by its last character: "/" gives a directory, "|" a FIFO, and anything
// else a small file.
void make_entry(const TempDir& dir, std::string spec) {
    if (spec.ends_with("/")) {
        fs::create_directories(dir.file(spec));
    } else if (spec.ends_with("|")) {
        // The trailing "|" is removed before the FIFO is made.
        spec.pop_back();
        ASSERT_EQ(::mkfifo(dir.file(spec).c_str(), 0644), 0) << spec;
    } else {
        // The content names the entry, so a run that overwrites it shows up as a change.
        write_test_file(dir, spec, "earlier " + spec);
    }
}

// Makes the test JPEG once for every test in the suite.
class XrayCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated on the heap so it lives for the whole suite; TearDownTestSuite deletes it.
        jpeg_dir_ = new TempDir;
        // Empty when cjpeg fails; TableOfCases stops on that with a message.
        jpeg_ = make_test_jpeg(jpeg_dir_->path());
    }
    static void TearDownTestSuite() { delete jpeg_dir_; }
    static TempDir* jpeg_dir_;
    static std::string jpeg_;
};
// Definitions of the suite's static members.
TempDir* XrayCommand::jpeg_dir_ = nullptr;
std::string XrayCommand::jpeg_;

// One case in a directory of its own: the files, the run, the checks.
void run_case(const Case& k, const std::string& jpeg, const std::map<std::string, std::string>& help) {
    // Each case gets its own TempDir, so the worker threads never share files.
    SCOPED_TRACE(k.name);
    TempDir dir;
    // The pack directory exists only when a pack file is wanted. Otherwise the pack is absent, as
    // the no-pack rows need, or it comes from present entries.
    if (k.instance || k.segmentation || k.anchors) fs::create_directories(dir.file("pack"));
    if (k.instance) write_test_file(dir, "pack/instance.json", *k.instance);
    if (k.segmentation) write_test_file(dir, "pack/segmentation.json", *k.segmentation);
    if (k.anchors) write_test_file(dir, "pack/rpn-anchors.f32", *k.anchors);
    switch (k.image) {
        case Img::None: break;
        // A copy of the suite's JPEG, so every case starts from the same bytes.
        case Img::Jpeg: fs::copy_file(jpeg, dir.file("x.jpg")); break;
        // A short file whose content is not a JPEG.
        case Img::NotJpeg: write_test_file(dir, "x.jpg", "\x89PNG\r\n\x1a\n not a JPEG"); break;
        case Img::TooLarge:
            // Sparse: one byte over the loader's 64 MiB cap costs no disk.
            write_test_file(dir, "x.jpg", "\xFF\xD8");
            fs::resize_file(dir.file("x.jpg"), (64u << 20) + 1);
            break;
    }
    // Present entries are made after the pack files and the image, in list order. A parent such as
    // "out/" must therefore come before "out/overlay.svg".
    for (const std::string& p : k.present) make_entry(dir, p);
    // Taken after all setup, so everything made so far counts as present before the run.
    const auto before = snapshot(dir.path());

    RunSpec spec;
    // Killed after 60 s: a run that waits on a FIFO fails its case instead of hanging the test.
    spec.argv = {"/usr/bin/timeout", "-s", "KILL", "60", orvo_binary()};
    spec.argv.insert(spec.argv.end(), k.args.begin(), k.args.end());
    // Relative paths in the arguments resolve inside the case's own directory.
    spec.cwd = dir.path();
    const ProcessOutcome r = run_process(spec);

    // ASSERT, so the checks below are skipped for a process that did not exit normally.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
    // substr(6) removes the "@help " prefix and leaves the command word used to look up the help
    // text.
    const std::string out = k.out.starts_with("@help ") ? help.at(k.out.substr(6)) : k.out;
    EXPECT_EQ(r.out, out);

    // Only directories appear; nothing present changes.
    auto after = snapshot(dir.path());
    std::vector<std::string> created;
    // A new entry must be a directory; its name without the trailing "/" goes into created.
    // Entries that existed before must keep their bytes.
    for (const auto& [name, bytes] : after) {
        auto it = before.find(name);
        if (it == before.end()) {
            EXPECT_TRUE(name.ends_with("/")) << "file written: " << name;
            created.push_back(name.substr(0, name.size() - 1));
        } else {
            EXPECT_EQ(bytes, it->second) << "changed: " << name;
        }
    }
    // Every entry present before the run must still be there.
    for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name)) << "removed: " << name;
    // Created names are collected in map order. A run that makes a/b/c yields {"a", "a/b",
    // "a/b/c"}, which matches the row's sorted list.
    EXPECT_EQ(created, k.created);
}

// Runs every row of cases() against the built binary.
TEST_F(XrayCommand, TableOfCases) {
    ASSERT_FALSE(jpeg_.empty()) << "cjpeg (libjpeg-turbo-progs) is needed to make the test image";
    std::map<std::string, std::string> help;
    // The help text of each word is captured once from "help WORD". It must not be empty, so an
    // "@help" row cannot pass by comparing "" with "".
    for (const char* word : {"xray", "segment"}) {
        help[word] = run_orvo({"help", word}).out;
        ASSERT_NE(help[word], "") << word;
    }
    // The cases are independent processes in directories of their own: a few threads run them.
    const std::vector<Case> all = cases();
    // fetch_add gives each thread a different index, so every case runs once across the four
    // threads.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // i is assigned in the loop condition, and a thread stops at its first index past the end
        // of the table.
        for (size_t i; (i = next.fetch_add(1)) < all.size();) run_case(all[i], jpeg_, help);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
}

// The directories are made with 777 reduced by the process umask.
TEST_F(XrayCommand, OutputDirectoryModeFollowsTheUmask) {
    // Neither a pack nor an image exists here. The run still ends with the model error, which
    // shows the directories are made before anything is read.
    TempDir dir;
    RunSpec spec;
    // sh runs the quoted script with orvo_binary() as $0. exec keeps the 027 umask for the
    // program.
    spec.argv = {"/bin/sh", "-c", "umask 027 && exec \"$0\" xray pack --image x.jpg --output a/b", orvo_binary()};
    spec.cwd = dir.path();
    const ProcessOutcome r = run_process(spec);
    EXPECT_EQ(r.err, error_line("CoreMLRequiresMacOS"));
    for (const char* d : {"a", "a/b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(d).c_str(), &st), 0);
        // 0777 with the 027 umask cleared gives 0750, checked for both the parent a and its child
        // a/b.
        EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
    }
}

}  // namespace
}  // namespace orvo::test
