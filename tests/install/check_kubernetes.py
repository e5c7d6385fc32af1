"""examples/kubernetes: the Deployment patch, the ConfigMap and the Dockerfile agree with each
other and with what the restricted Pod Security level asks, and the ConfigMap's policy is one
`quarvelix run --policy` accepts.

Arguments: the examples/kubernetes directory, the quarvelix command, the project's version,
and the emulator that runs the command (or nothing)."""

import json
import os
import subprocess
import sys
import tempfile

import yaml

directory, command, version = sys.argv[1:4]
emulator = [sys.argv[4]] if len(sys.argv) > 4 and sys.argv[4] else []
problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def restricted(context, who):
    """A container's securityContext at the restricted level, read-only root file system."""
    context = context or {}
    check(context.get("allowPrivilegeEscalation") is False, who + ": allowPrivilegeEscalation false")
    check(context.get("readOnlyRootFilesystem") is True, who + ": readOnlyRootFilesystem true")
    check(context.get("runAsNonRoot") is True, who + ": runAsNonRoot true")
    check((context.get("capabilities") or {}).get("drop") == ["ALL"], who + ": capabilities drop ALL")
    check(not (context.get("capabilities") or {}).get("add"), who + ": no capability added")
    check(not context.get("privileged"), who + ": not privileged")


def mount_of(container, volume):
    return next((m for m in container.get("volumeMounts", []) if m["name"] == volume), None)


with open(os.path.join(directory, "policy-configmap.yaml")) as f:
    config_map = yaml.safe_load(f)
with open(os.path.join(directory, "deployment-patch.yaml")) as f:
    pod = yaml.safe_load(f)["spec"]["template"]["spec"]
with open(os.path.join(directory, "Dockerfile")) as f:
    dockerfile = [line.strip() for line in f if line.strip() and not line.startswith("#")]

check(config_map["kind"] == "ConfigMap", "policy-configmap.yaml holds a ConfigMap")

# The pod: restricted at its level too, and nothing of the host.
context = pod.get("securityContext") or {}
check(context.get("runAsNonRoot") is True, "pod: runAsNonRoot true")
check((context.get("seccompProfile") or {}).get("type") == "RuntimeDefault", "pod: seccompProfile RuntimeDefault")
for key in ("hostNetwork", "hostPID", "hostIPC"):
    check(not pod.get(key), "pod: no " + key)
volumes = {v["name"]: v for v in pod["volumes"]}
check(all("hostPath" not in v for v in volumes.values()), "no hostPath volume")
scratch = [name for name, v in volumes.items() if "emptyDir" in v]
policies = [name for name, v in volumes.items() if (v.get("configMap") or {}).get("name") == config_map["metadata"]["name"]]
check(len(scratch) == 1, "one emptyDir volume for the copied files")
check(len(policies) == 1, "one volume of the ConfigMap " + config_map["metadata"]["name"])

# The init container: the image of the Dockerfile, copying into the emptyDir.
(init,) = pod["initContainers"]
check(init["image"].rsplit("/", 1)[-1] == "quarvelix:" + version, "init container image quarvelix:" + version)
restricted(init.get("securityContext"), "init container")
copied_to = mount_of(init, scratch[0]) if scratch else None
check(copied_to is not None and not copied_to.get("readOnly"), "the init container writes the emptyDir")
entrypoint = next((json.loads(line[len("ENTRYPOINT"):]) for line in dockerfile if line.startswith("ENTRYPOINT")), None)
check(copied_to is not None and entrypoint == ["/quarvelix-install", "/quarvelix", copied_to["mountPath"]],
      "the image's entrypoint copies into the emptyDir's mount: %r" % (entrypoint,))
stages = [line.split()[1] for line in dockerfile if line.startswith("FROM")]
check(stages[-1] == "scratch", "the image is built FROM scratch: nothing but what is copied in")
user = next((line.split()[1] for line in dockerfile if line.startswith("USER")), "0")
check(user.split(":")[0].isdigit() and user.split(":")[0] != "0", "the image runs as a numeric non-root user")

# The application container: the program started through quarvelix run --watch, the files
# from the emptyDir (read-only) and the policy from the ConfigMap's directory.
(app,) = pod["containers"]
restricted(app.get("securityContext"), "application container")
run = app["command"]
installed = mount_of(app, scratch[0]) if scratch else None
check(installed is not None and installed.get("readOnly") is True, "the application mounts the emptyDir read-only")
check(installed is not None and run[0] == installed["mountPath"] + "/bin/quarvelix", "the command is the copied quarvelix")
check(run[1] == "run" and run[-1] == "--" and "--watch" in run, "the entrypoint is quarvelix run ... --watch --")
policy_path = run[run.index("--policy") + 1] if "--policy" in run else ""
policy_mount = mount_of(app, policies[0]) if policies else None
check(policy_mount is not None and "subPath" not in policy_mount, "the ConfigMap is mounted as a directory")
check(policy_mount is not None and os.path.dirname(policy_path) == policy_mount["mountPath"]
      and os.path.basename(policy_path) in config_map["data"], "--policy names the ConfigMap's file: " + policy_path)
check(bool(app.get("args")), "the program and its arguments follow --")
environment = {e["name"]: e.get("value") for e in app.get("env", [])}
check(environment.get("QUARVELIX_SEED", "").isdigit(), "QUARVELIX_SEED is a decimal seed")
check("QUARVELIX_ENABLED" not in environment and "LD_PRELOAD" not in environment,
      "nothing in the environment keeps run from preloading the library")

# The policy, as quarvelix run reads it.
with tempfile.NamedTemporaryFile("w", suffix=".toml") as policy:
    policy.write(config_map["data"]["policy.toml"])
    policy.flush()
    result = subprocess.run(emulator + [command, "run", "--policy", policy.name, "--", "true"],
                            capture_output=True, text=True)
    # (Under an emulator the loader may say the library is of another word size than `true`.)
    refused = [line for line in result.stderr.splitlines() if line.startswith("quarvelix:")]
    check(result.returncode == 0 and not refused,
          "quarvelix run accepts the ConfigMap's policy: %d %s" % (result.returncode, result.stderr))

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("the Kubernetes example holds together")
