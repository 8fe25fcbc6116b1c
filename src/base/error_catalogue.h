// The catalogue of service-error codes and their messages, one namespace of messages per code.
// Components may also write these texts as literals; the values here are the reference.
#pragma once

#include <string_view>

namespace qrp::codes {

// Each code's value equals its identifier letter for letter, and ServiceError prints it after
// "code: ". The views point at string literals, so they stay valid for the whole run.
// NewServiceError takes std::string, to which a string_view does not convert implicitly, so a
// caller writes std::string(codes::ConfigFileError).
inline constexpr std::string_view ConfigFileError = "ConfigFileError";
inline constexpr std::string_view AgentCoreConfigError = "AgentCoreConfigError";
inline constexpr std::string_view AgentServiceError = "AgentServiceError";
// The PEM fuzz target compares ErrorCode() with this exact word, so a changed spelling has to be
// changed there too.
inline constexpr std::string_view CryptoManagerError = "CryptoManagerError";
inline constexpr std::string_view FilesError = "FilesError";
inline constexpr std::string_view ExecutorError = "ExecutorError";
// Compare codes whole: a test for the prefix "Conda" would also match CondaExecutionError.
inline constexpr std::string_view CondaError = "CondaError";
inline constexpr std::string_view MicromambaError = "MicromambaError";
inline constexpr std::string_view CondaExecutionError = "CondaExecutionError";

} // namespace qrp::codes

namespace qrp::messages {

namespace config_file { // ConfigFileError
// Nothing in the types ties a message to its code, so the caller has to pair them. ConfigFileError
// with this message and no cause reads "code: ConfigFileError, message: failed to read config
// file".
inline constexpr std::string_view ReadConfigFile = "failed to read config file";
inline constexpr std::string_view DecodeConfigFile = "failed to decode config file";
} // namespace config_file

namespace agent_core_config { // AgentCoreConfigError
// The text equals files::OpenFile, so only ErrorCode() tells the two failures apart.
inline constexpr std::string_view OpenFile = "failed to open file";
inline constexpr std::string_view DecodeFile = "failed to decode file";
} // namespace agent_core_config

namespace agent_service { // AgentServiceError
// The messages are fixed and hold no path; a path reaches the full text only through the cause,
// for example one made by SystemError.
inline constexpr std::string_view ReadAgentCorePrivateKey = "failed to read agent core private key";
inline constexpr std::string_view CreateEncryptorManager = "failed to create encryptor manager";
// With the error of Base64Decode as cause, the input "ab*d" gives "code: AgentServiceError,
// message: failed to decode base64, error: illegal base64 data at input byte 2", as positions
// count from 0.
inline constexpr std::string_view DecodeBase64 = "failed to decode base64";
} // namespace agent_service

namespace crypto_manager { // CryptoManagerError
inline constexpr std::string_view GenerateRsaKey = "failed to generate rsa key";
inline constexpr std::string_view GetPrivateKeyFromPEM = "failed to get private key from PEM";
// Decoding, decrypting and parsing the PEM block have separate texts, so the message alone can
// show which step failed.
inline constexpr std::string_view DecodePEMBlockContainingPrivateKey =
    "failed to decode PEM block containing private key";
inline constexpr std::string_view DecryptPEMBlockContainingPrivateKey =
    "failed to decrypt PEM block containing private key";
inline constexpr std::string_view ParsePrivateKeyFromPEMBlock =
    "failed to parse private key from PEM block";
// The OAEP fuzz target accepts no other message when decryption fails; a second wording for some
// failures would make it abort.
inline constexpr std::string_view DecryptWithOAEP = "failed to decrypt with OAEP";
} // namespace crypto_manager

namespace files { // FilesError
// Some names recur across these namespaces. Using-directives for both files and agent_core_config
// would make a bare OpenFile ambiguous, so qualify it.
inline constexpr std::string_view OpenFile = "failed to open file";
inline constexpr std::string_view ReadFile = "failed to read file";
inline constexpr std::string_view CreateFile = "failed to create file";
inline constexpr std::string_view WriteFile = "failed to write file";
inline constexpr std::string_view DecodeBase64 = "failed to decode base64";
inline constexpr std::string_view ValidateFileHash = "failed to validate file hash";
inline constexpr std::string_view GetFileDataFromTheServer =
    "failed to get file data from the server";
} // namespace files

namespace executor { // ExecutorError
inline constexpr std::string_view GetTheTokenForActiveUser =
    "failed to get the token for active user";
inline constexpr std::string_view GetUserContextCommand = "failed to get user context command";
inline constexpr std::string_view RunUserContextCommand = "failed to run user context command";
} // namespace executor

namespace conda { // CondaError
inline constexpr std::string_view CreateTheCommand = "failed to to create the command";
inline constexpr std::string_view ProvidedExecutionContextNotFound =
    "provided execution context not found";
// Starting, reading either stream and executing share the code CondaError, so the message is what
// separates these steps.
inline constexpr std::string_view StartCommandExecution = "failed to start command execution";
inline constexpr std::string_view ReadCommandStdout = "failed to read command stdout";
inline constexpr std::string_view ReadCommandStderr = "failed to read command stderr";
inline constexpr std::string_view ExecuteCommand = "failed to execute command";
// The micromamba namespace has the same name and text; the code decides which of the two is meant.
inline constexpr std::string_view GetMicromambaActivationFile =
    "failed to get micromamba activation file";
inline constexpr std::string_view UninstallConda = "failed to uninstall conda";
} // namespace conda

namespace micromamba { // MicromambaError
inline constexpr std::string_view GetMicromambaVersion = "failed to get micromamba version";
inline constexpr std::string_view GetMicromambaActivationFile =
    "failed to get micromamba activation file";
inline constexpr std::string_view UninstallMicromamba = "failed to uninstall micromamba";
inline constexpr std::string_view DownloadMicrommabaInstaller =
    "failed to download micrommaba installer";
inline constexpr std::string_view ValidateCondaHash = "failed to validate conda hash";
inline constexpr std::string_view InstallMicromamba = "failed to install micromamba";
// This states a condition, not a failed step, so a search for the "failed to" that opens the other
// messages here misses it.
inline constexpr std::string_view MicromambaIsNotInstalled = "Micromamba is not installed";
inline constexpr std::string_view CheckBaseEnv = "failed to check base env";
inline constexpr std::string_view GetOldBaseDependencies = "failed to get old base dependencies";
inline constexpr std::string_view RemoveBaseEnv = "failed to remove base env";
inline constexpr std::string_view CreateBaseEnv = "failed to create base env";
inline constexpr std::string_view DecodeBaseDependencies = "failed to decode base dependencies";
inline constexpr std::string_view WriteBaseDependenciesIntoFile =
    "failed to write base dependencies into file";
// CreateBaseEnv's text is a prefix of this one, so compare the messages for equality and not with
// starts_with.
inline constexpr std::string_view CreateBaseEnvFile = "failed to create base env file";
inline constexpr std::string_view GetCurrentBaseDependencies =
    "failed to get current base dependencies";
inline constexpr std::string_view VerifyOrCreateBotEnv = "failed to verify or create bot env";
inline constexpr std::string_view ReadBaseEnvFile = "failed to read base env file";
inline constexpr std::string_view GetDependeciesForBotCondaFile =
    "failed to get dependecies for bot conda file";
inline constexpr std::string_view CreateBotEnv = "failed to create bot env";
} // namespace micromamba

namespace conda_execution { // CondaExecutionError
// The text does not say which input was refused; that detail has to come from the cause. Like
// BotExecutionFailed, it does not begin with "failed to".
inline constexpr std::string_view InputValidationFailed = "input validation failed";
inline constexpr std::string_view GetOutputDirectoryPath = "failed to get output directory path";
inline constexpr std::string_view GetAbsolutePath = "failed to get absolute path";
inline constexpr std::string_view GetUserHomeDirectory = "failed to get user home directory";
inline constexpr std::string_view UpdateInput = "failed to update input";
inline constexpr std::string_view DecodeBase64 = "failed to decode base64";
inline constexpr std::string_view UnmarshalTaskInput = "failed to unmarshal task input";
// A search for "marshal task input" also finds the unmarshal message, so match the whole text.
inline constexpr std::string_view MarshalTaskInput = "failed to marshal task input";
inline constexpr std::string_view CreateOutputDirectory = "failed to create output directory";
inline constexpr std::string_view WriteBotFiles = "failed to write bot files";
inline constexpr std::string_view CheckWorkDirectoryExistence =
    "failed to check work directory existence";
inline constexpr std::string_view WriteCondaFile = "failed to write conda file";
inline constexpr std::string_view WriteScriptFile = "failed to write script file";
inline constexpr std::string_view BotExecutionFailed = "bot execution failed";
inline constexpr std::string_view ReadResult = "failed to read result";
inline constexpr std::string_view ReadMetaCryptFile = "failed to read meta crypt file";
// If the cause is itself a service error, the texts nest: "code: CondaExecutionError, message:
// failed to decrypt meta crypt file, error: code: CryptoManagerError, message: failed to decrypt
// with OAEP". AsError<ServiceError> returns the outer error first; to reach the inner code, call
// it again on that error's Cause().
inline constexpr std::string_view DecryptMetaCryptFile = "failed to decrypt meta crypt file";
} // namespace conda_execution

} // namespace qrp::messages
