#include "common/error.h"

#include <algorithm>
#include <array>
#include <utility>

namespace orvo {

namespace {

struct ErrorEntry {
    EngineError code;
    std::string_view name;
};

constexpr ErrorEntry kErrors[] = {
    {EngineError::AccessDenied, "AccessDenied"},
    {EngineError::AddressInUse, "AddressInUse"},
    {EngineError::AddressNotAvailable, "AddressNotAvailable"},
    {EngineError::AuthFailed, "AuthFailed"},
    {EngineError::AuthenticationFailed, "AuthenticationFailed"},
    {EngineError::BadAddress, "BadAddress"},
    {EngineError::BadArgs, "BadArgs"},
    {EngineError::BadBatch, "BadBatch"},
    {EngineError::BadCode, "BadCode"},
    {EngineError::BadDataUri, "BadDataUri"},
    {EngineError::BadFileDescriptor, "BadFileDescriptor"},
    {EngineError::BadFrame, "BadFrame"},
    {EngineError::BadImage, "BadImage"},
    {EngineError::BadMagic, "BadMagic"},
    {EngineError::BadMidi, "BadMidi"},
    {EngineError::BadMmproj, "BadMmproj"},
    {EngineError::BadPathName, "BadPathName"},
    {EngineError::BadPeerKey, "BadPeerKey"},
    {EngineError::BadRange, "BadRange"},
    {EngineError::BadSplit, "BadSplit"},
    {EngineError::BadTensor, "BadTensor"},
    {EngineError::BadTensorShape, "BadTensorShape"},
    {EngineError::BadValueType, "BadValueType"},
    {EngineError::BrokenPipe, "BrokenPipe"},
    {EngineError::CannotConnect, "CannotConnect"},
    {EngineError::OutOfMemory, "OutOfMemory"},
    {EngineError::ConnectTimeout, "ConnectTimeout"},
    {EngineError::ConnectionRefused, "ConnectionRefused"},
    {EngineError::ConnectionResetByPeer, "ConnectionResetByPeer"},
    {EngineError::ContextFull, "ContextFull"},
    {EngineError::CoreMLRequiresMacOS, "CoreMLRequiresMacOS"},
    {EngineError::DeviceBusy, "DeviceBusy"},
    {EngineError::DiskQuota, "DiskQuota"},
    {EngineError::DrafterTargetMismatch, "DrafterTargetMismatch"},
    {EngineError::DriverMissing, "DriverMissing"},
    {EngineError::DuplicateField, "DuplicateField"},
    {EngineError::EmptyPrompt, "EmptyPrompt"},
    {EngineError::EndOfStream, "EndOfStream"},
    {EngineError::FileBusy, "FileBusy"},
    {EngineError::FileNotFound, "FileNotFound"},
    {EngineError::FileTooBig, "FileTooBig"},
    {EngineError::FrameTooLarge, "FrameTooLarge"},
    {EngineError::HttpExpectationFailed, "HttpExpectationFailed"},
    {EngineError::ImageRequired, "ImageRequired"},
    {EngineError::ImagesNotSupported, "ImagesNotSupported"},
    {EngineError::InputFileTooLarge, "InputFileTooLarge"},
    {EngineError::InputOutput, "InputOutput"},
    {EngineError::InputTooLarge, "InputTooLarge"},
    {EngineError::InstanceShapeMismatch, "InstanceShapeMismatch"},
    {EngineError::Interrupted, "Interrupted"},
    {EngineError::InvalidAnchors, "InvalidAnchors"},
    {EngineError::InvalidCharacter, "InvalidCharacter"},
    {EngineError::InvalidNumber, "InvalidNumber"},
    {EngineError::InvalidUtf8, "InvalidUtf8"},
    {EngineError::IsDir, "IsDir"},
    {EngineError::LinkDown, "LinkDown"},
    {EngineError::LockedMemoryLimitExceeded, "LockedMemoryLimitExceeded"},
    {EngineError::MappingAlreadyExists, "MappingAlreadyExists"},
    {EngineError::MemoryMappingNotSupported, "MemoryMappingNotSupported"},
    {EngineError::MissingArgument, "MissingArgument"},
    {EngineError::MissingField, "MissingField"},
    {EngineError::MissingMetadata, "MissingMetadata"},
    {EngineError::MissingSpecialToken, "MissingSpecialToken"},
    {EngineError::MissingVocab, "MissingVocab"},
    {EngineError::MusicBackendFailed, "MusicBackendFailed"},
    {EngineError::NameTooLong, "NameTooLong"},
    {EngineError::NoDevice, "NoDevice"},
    {EngineError::NoLength, "NoLength"},
    {EngineError::NoNotes, "NoNotes"},
    {EngineError::NoSpaceLeft, "NoSpaceLeft"},
    {EngineError::NotAnMmproj, "NotAnMmproj"},
    {EngineError::NotDir, "NotDir"},
    {EngineError::MissingTensor, "MissingTensor"},
    {EngineError::NotImplemented, "NotImplemented"},
    {EngineError::NotOpenForReading, "NotOpenForReading"},
    {EngineError::NotOpenForWriting, "NotOpenForWriting"},
    {EngineError::NotSupported, "NotSupported"},
    {EngineError::OnlyDataUris, "OnlyDataUris"},
    {EngineError::OutputAlreadyExists, "OutputAlreadyExists"},
    {EngineError::OutputRequired, "OutputRequired"},
    {EngineError::Overflow, "Overflow"},
    {EngineError::UnsupportedOnGpu, "UnsupportedOnGpu"},
    {EngineError::ParseFailed, "ParseFailed"},
    {EngineError::PathAlreadyExists, "PathAlreadyExists"},
    {EngineError::CudaError, "CudaError"},
    {EngineError::NoCudaDevice, "NoCudaDevice"},
    {EngineError::UnsupportedQuantType, "UnsupportedQuantType"},
    {EngineError::UnsupportedShape, "UnsupportedShape"},
    {EngineError::BadNormTensor, "BadNormTensor"},
    {EngineError::PeerError, "PeerError"},
    {EngineError::PeerRejected, "PeerRejected"},
    {EngineError::PermissionDenied, "PermissionDenied"},
    {EngineError::ProcessFdQuotaExceeded, "ProcessFdQuotaExceeded"},
    {EngineError::ProjectorMismatch, "ProjectorMismatch"},
    {EngineError::PromptTooLong, "PromptTooLong"},
    {EngineError::ReadFailed, "ReadFailed"},
    {EngineError::SymLinkLoop, "SymLinkLoop"},
    {EngineError::SymbolMissing, "SymbolMissing"},
    {EngineError::SyntaxError, "SyntaxError"},
    {EngineError::SystemFdQuotaExceeded, "SystemFdQuotaExceeded"},
    {EngineError::SystemResources, "SystemResources"},
    {EngineError::TimedOut, "TimedOut"},
    {EngineError::TooLarge, "TooLarge"},
    {EngineError::Truncated, "Truncated"},
    {EngineError::Unexpected, "Unexpected"},
    {EngineError::UnexpectedEndOfFile, "UnexpectedEndOfFile"},
    {EngineError::UnexpectedEof, "UnexpectedEof"},
    {EngineError::UnexpectedToken, "UnexpectedToken"},
    {EngineError::UnknownArgument, "UnknownArgument"},
    {EngineError::UnresolvedScope, "UnresolvedScope"},
    {EngineError::Unsupported, "Unsupported"},
    {EngineError::UnsupportedArchitecture, "UnsupportedArchitecture"},
    {EngineError::UnsupportedInstanceConfig, "UnsupportedInstanceConfig"},
    {EngineError::UnsupportedPlatform, "UnsupportedPlatform"},
    {EngineError::UnsupportedProjector, "UnsupportedProjector"},
    {EngineError::UnsupportedSegmentationConfig, "UnsupportedSegmentationConfig"},
    {EngineError::UnsupportedTiming, "UnsupportedTiming"},
    {EngineError::UnsupportedTokenizer, "UnsupportedTokenizer"},
    {EngineError::UnsupportedVersion, "UnsupportedVersion"},
    {EngineError::VocabMismatch, "VocabMismatch"},
    {EngineError::WouldBlock, "WouldBlock"},
    {EngineError::WriteFailed, "WriteFailed"},
    {EngineError::BadModelConfig, "BadModelConfig"},
    {EngineError::NotAFile, "NotAFile"},
};

}  // namespace

std::string_view error_name(EngineError e) {
    for (const auto& entry : kErrors)
        if (entry.code == e) return entry.name;
    return "Unknown";
}

bool error_from_name(std::string_view name, EngineError& out) {
    for (const auto& entry : kErrors) {
        if (entry.name == name) {
            out = entry.code;
            return true;
        }
    }
    return false;
}

}  // namespace orvo
