// The release catalog compiled into the program: the speech model packs published with this
// version of the runtime, their archives' locations and digests.
#include "models.h"

namespace orvo::speech {

const std::string_view kTrustedPrefix = "https://huggingface.co/orvo/speech-models/resolve/";

// A download whose archive differs from its "sha256" is refused before anything is unpacked.
// The archives' digests are fixed by the release that publishes them; an entry whose digest
// this build does not know carries null, and `models download` refuses it before fetching
// anything (packs are then installed by hand). A release sets each "sha256" to its archive's
// 64 lower-case hexadecimal digits, and the download works.
const std::string_view kReleaseCatalog = R"JSON({
  "schema_version": 1,
  "publisher": "Tovarine Imaging Private Limited",
  "models": [
    {
      "id": "whisper-base-en",
      "type": "speech-recognition",
      "language": "en",
      "license": "MIT",
      "filename": "whisper-base-en-1.tar.gz",
      "url": "https://huggingface.co/orvo/speech-models/resolve/main/models/whisper-base-en-1.tar.gz",
      "sha256": null,
      "archive_bytes": 94226788,
      "installed_bytes": 160629124
    },
    {
      "id": "kokoro-en-v1-int8",
      "type": "speech-synthesis",
      "language": "en",
      "license": "Apache-2.0; pronunciation data Apache-2.0 and BSD-style",
      "filename": "kokoro-en-v1-int8-1.tar.gz",
      "url": "https://huggingface.co/orvo/speech-models/resolve/main/models/kokoro-en-v1-int8-1.tar.gz",
      "sha256": null,
      "archive_bytes": 117015825,
      "installed_bytes": 151228434
    }
  ]
})JSON";

}  // namespace orvo::speech
