// What the real micromamba 1.5.12 and 2.8.1 print on standard error when a step fails, captured
// verbatim (offline channel made by tests/fixtures/channel/make_channel.py, root prefix
// /tmp/itcap/root) for the tests of the error tail.
#pragma once

#include <string_view>

namespace qrp::conda::micromamba_output {

// 1.5.12: env create with a package the channel does not have.
inline constexpr std::string_view k1_5_12MissingPackage =
    R"out(error    libmamba Could not solve for environment specs
    The following package could not be installed
    └─ no-such-package 1.0**  does not exist (perhaps a typo or a missing channel).
critical libmamba Could not solve for environment specs
)out";

// 2.8.1: the same.
inline constexpr std::string_view k2_8_1MissingPackage =
    R"out(error    libmamba Could not solve for environment specs
    The following package could not be installed
    └─ no-such-package =1.0 * does not exist (perhaps a typo or a missing channel).
critical libmamba Could not solve for environment specs
)out";

// 1.5.12: env create with two packages that cannot go together.
inline constexpr std::string_view k1_5_12Conflict =
    R"out(error    libmamba Could not solve for environment specs
    The following packages are incompatible
    ├─ rpa-core 1.0.0**  is requested and can be installed;
    └─ rpa-helpers 0.3.0**  is not installable because it requires
       └─ rpa-core >=1.1 , which conflicts with any installable versions previously reported.
critical libmamba Could not solve for environment specs
)out";

// 2.8.1: the same.
inline constexpr std::string_view k2_8_1Conflict =
    R"out(error    libmamba Could not solve for environment specs
    The following packages are incompatible
    ├─ rpa-core =1.0.0 * is requested and can be installed;
    └─ rpa-helpers =0.3.0 * is not installable because it requires
       └─ rpa-core >=1.1 *, which conflicts with any installable versions previously reported.
critical libmamba Could not solve for environment specs
)out";

// 1.5.12: env create with a channel whose host does not resolve (micromamba masks the credentials
// itself).
inline constexpr std::string_view k1_5_12UnreachableChannel =
    R"out(critical libmamba Multiple errors occured:
    Download error (6) Couldn't resolve host name [https://user:*****@no-such-host.invalid/t/*****/conda-forge/noarch/repodata.json]
    Could not resolve host: no-such-host.invalid
    Subdir conda-forge/noarch not loaded!
    
)out";

// 2.8.1: the same, after its retries.
inline constexpr std::string_view k2_8_1UnreachableChannel =
    R"out(warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
warning  libmamba Retrying in 2 seconds
critical libmamba Multiple errors occurred:
    Download error (6) Couldn't resolve host name [https://user:*****@no-such-host.invalid/t/*****/conda-forge/noarch/repodata.json]
    Could not resolve host: no-such-host.invalid
    Subdir conda-forge/noarch not loaded!
    If you run into this error repeatedly, your package cache may be corrupted.
    Please try running `mamba clean -a` to remove this cache before retrying the operation.
    
    If you still are having issues, please report the error on `mamba-org/mamba`'s issue tracker:
    https://github.com/mamba-org/mamba/issues/new?assignees=&labels=&projects=&template=bug.yml
)out";

// 1.5.12: env remove of an environment that does not exist, in a Backtrace block.
inline constexpr std::string_view k1_5_12RemoveMissingEnv =
    R"out(info     libmamba ****************** Backtrace Start ******************
error    libmamba No prefix found at: /tmp/itcap/root/envs/no-such-env
error    libmamba Environment must first be created with "micromamba create -n {env_name} ..."
critical libmamba Aborting.
info     libmamba ****************** Backtrace End ********************
)out";

// 2.8.1: the same, the block full of configuration trace lines.
inline constexpr std::string_view k2_8_1RemoveMissingEnv =
    R"out(info     libmamba ****************** Backtrace Start ******************
debug    libmamba Loading configuration
trace    libmamba Compute configurable 'create_base'
trace    libmamba Compute configurable 'no_env'
trace    libmamba Compute configurable 'no_rc'
trace    libmamba Compute configurable 'rc_files'
trace    libmamba Compute configurable 'root_prefix'
trace    libmamba Get RC files configuration from locations up to HomeDir
trace    libmamba Configuration found at '/tmp/itcap/mambarc.yaml'
trace    libmamba Update configurable 'no_env'
trace    libmamba Compute configurable 'envs_dirs'
trace    libmamba Compute configurable 'file_specs'
trace    libmamba Compute configurable 'spec_file_env_name'
trace    libmamba Compute configurable 'env_name'
trace    libmamba Compute configurable 'use_default_prefix_fallback'
trace    libmamba Compute configurable 'use_root_prefix_fallback'
trace    libmamba Compute configurable 'use_target_prefix_fallback'
trace    libmamba Compute configurable 'target_prefix'
trace    libmamba Get RC files configuration from locations up to TargetPrefix
trace    libmamba Configuration found at '/tmp/itcap/mambarc.yaml'
trace    libmamba Update configurable 'no_env'
trace    libmamba Compute configurable 'relocate_prefix'
trace    libmamba Compute configurable 'target_prefix_checks'
error    libmamba No prefix found at: /tmp/itcap/root/envs/no-such-env
error    libmamba Environment must first be created with "micromamba create -n {env_name} ..."
critical libmamba Aborting.
info     libmamba ****************** Backtrace End ********************
)out";

} // namespace qrp::conda::micromamba_output
