#!/usr/bin/env python3
"""The Kubernetes manifests under deploy/ and the Dockerfile agree with each other and with the
server: every file parses as YAML, and they name only ports, paths and probes that exist.
Kubernetes and Docker cannot run here, so this is what can be checked."""

import copy
import glob
import json
import os
import re
import shlex
import unittest

import yaml

SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_PORT = 5050  # the server's own default


def load_manifests():
    """{file name: [documents]} for every YAML file of deploy/."""
    out = {}
    for path in sorted(glob.glob(os.path.join(SOURCE, "deploy", "*.yaml"))):
        with open(path, encoding="utf-8") as f:
            out[os.path.basename(path)] = [d for d in yaml.safe_load_all(f) if d is not None]
    return out


def server_routes():
    paths = set()
    # The server's own rows (/metadata, /healthcheck) and the route table.
    for name in ("routes.cpp", "metadata.cpp"):
        with open(os.path.join(SOURCE, "src", "main", name), encoding="utf-8") as f:
            paths |= set(re.findall(r'"(/[a-z-]*)"', f.read()))
    return paths


def dockerfile_facts(text):
    """Ports, paths and commands of the final stage of a Dockerfile."""
    text = re.sub(r"\\\n", " ", text)
    lines = [l.strip() for l in text.splitlines() if l.strip() and not l.strip().startswith("#")]
    stages = [i for i, l in enumerate(lines) if l.upper().startswith("FROM ")]
    final = lines[stages[-1]:] if stages else lines
    facts = {"expose": set(), "paths": {"/tmp"}, "cmd": [], "entrypoint": [], "healthcheck": ""}
    for line in final:
        word, _, rest = line.partition(" ")
        word = word.upper()
        if word == "EXPOSE":
            facts["expose"] |= {int(p.split("/")[0]) for p in rest.split()}
        elif word == "WORKDIR":
            facts["paths"].add(rest.strip())
        elif word in ("CMD", "ENTRYPOINT"):
            facts[word.lower()] = json.loads(rest)
        elif word == "HEALTHCHECK":
            facts["healthcheck"] = rest
        elif word == "COPY":
            args = [a for a in shlex.split(rest) if not a.startswith("--")]
            facts["paths"].add(args[-1].rstrip("/") or "/")
            if not args[-1].endswith("/"):
                facts["paths"].add(os.path.dirname(args[-1]))
        elif word == "RUN":
            for m in re.finditer(r"mkdir -p ((?:/\S+\s*)+)", rest):
                facts["paths"] |= set(m.group(1).split())
            for m in re.finditer(r"--home-dir (/\S+)", rest):
                facts["paths"].add(m.group(1))
    return facts


def option(args, name, default=None):
    """The value of the option's last occurrence."""
    value = default
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            value = args[i + 1]
        elif a.startswith(name + "="):
            value = a.split("=", 1)[1]
    return value


def problems(manifests, dockerfile, routes, entrypoint):
    found = []
    docs = [d for ds in manifests.values() for d in ds]
    by_kind = {}
    for name, ds in manifests.items():
        for d in ds:
            if not isinstance(d, dict) or not all(k in d for k in ("apiVersion", "kind")):
                found.append("%s: a document without apiVersion and kind" % name)
                continue
            by_kind.setdefault(d["kind"], []).append(d)
    facts = dockerfile_facts(dockerfile)

    # The image: its command line's port is the one it exposes and checks.
    image_port = int(option(facts["cmd"], "--port", DEFAULT_PORT))
    if image_port not in facts["expose"]:
        found.append("Dockerfile: CMD serves port %d, EXPOSE says %s" % (image_port, sorted(facts["expose"])))
    m = re.search(r"https?://[^/:]+:(\d+)(/\S*)", facts["healthcheck"])
    if not m or int(m.group(1)) != image_port or m.group(2) not in routes:
        found.append("Dockerfile: HEALTHCHECK must ask a route of the server on port %d" % image_port)
    for path in facts["entrypoint"]:
        if path not in facts["paths"]:
            found.append("Dockerfile: ENTRYPOINT %s is not put into the image" % path)
    m = re.search(r'BIN="\$\{TAVRIN_BIN_DIR:-(/[^}]+)\}"', entrypoint)
    if not m or m.group(1) not in facts["paths"]:
        found.append("entrypoint: the programs' folder is not one the Dockerfile fills")

    # Kustomization lists exactly the manifests.
    for k in by_kind.get("Kustomization", []):
        listed = set(k.get("resources", []))
        others = {n for n, ds in manifests.items() if not any(d.get("kind") == "Kustomization" for d in ds)}
        if listed != others:
            found.append("kustomization: resources %s, files %s" % (sorted(listed), sorted(others)))

    claims = {d["metadata"]["name"] for d in by_kind.get("PersistentVolumeClaim", [])}
    deployments = by_kind.get("Deployment", [])
    if not deployments:
        found.append("no Deployment")
    pod_ports = {}  # deployment name -> {port name or number: port}
    for dep in deployments:
        name = dep["metadata"]["name"]
        tmpl = dep["spec"]["template"]
        labels = tmpl["metadata"].get("labels", {})
        if not dep["spec"]["selector"]["matchLabels"].items() <= labels.items():
            found.append("%s: the selector does not match the pod labels" % name)
        pod = tmpl["spec"]
        containers = pod["containers"]
        if len(containers) != 1:
            found.append("%s: one server process per pod" % name)
        volumes = {v["name"]: v for v in pod.get("volumes", [])}
        for v in volumes.values():
            pvc = v.get("persistentVolumeClaim")
            if pvc and pvc["claimName"] not in claims:
                found.append("%s: volume %s names an undefined claim %s" % (name, v["name"], pvc["claimName"]))
        ports = {}
        for c in containers:
            args = c.get("args", facts["cmd"])
            port = int(option(args, "--port", DEFAULT_PORT))
            declared = {p["containerPort"] for p in c.get("ports", [])}
            if declared != {port}:
                found.append("%s: the server listens on %d, the container declares %s" % (name, port, sorted(declared)))
            if port not in facts["expose"]:
                found.append("%s: port %d is not the image's" % (name, port))
            for p in c.get("ports", []):
                ports[p["containerPort"]] = p["containerPort"]
                if "name" in p:
                    ports[p["name"]] = p["containerPort"]
            res = c.get("resources", {})
            if res.get("requests") != res.get("limits") or str(res.get("limits", {}).get("cpu")) != "1":
                found.append("%s: requests must equal limits, with one whole CPU" % name)
            if option(args, "--threads", "1") != "1":
                found.append("%s: one inference thread per pod" % name)
            for probe in ("startupProbe", "readinessProbe", "livenessProbe"):
                get = c.get(probe, {}).get("httpGet")
                if get is None:
                    if probe != "startupProbe":
                        found.append("%s: no HTTP %s" % (name, probe))
                    continue
                if get.get("path") not in routes:
                    found.append("%s: %s asks %s, which the server does not serve" % (name, probe, get.get("path")))
                if ports.get(get.get("port")) != port:
                    found.append("%s: %s asks port %s, the server is on %d" % (name, probe, get.get("port"), port))
            for mount in c.get("volumeMounts", []):
                if mount["name"] not in volumes:
                    found.append("%s: mount of an undefined volume %s" % (name, mount["name"]))
                if mount["mountPath"] not in facts["paths"]:
                    found.append("%s: %s is no path of the image" % (name, mount["mountPath"]))
            # The server drains for up to 30 s after SIGTERM, after the preStop hook.
            pre = c.get("lifecycle", {}).get("preStop", {}).get("exec", {}).get("command", [])
            pre_seconds = int(pre[1]) if len(pre) == 2 and pre[0] == "sleep" else 0
            grace = pod.get("terminationGracePeriodSeconds", 30)
            if not pre_seconds + 30 <= grace <= pre_seconds + 60:
                found.append("%s: terminationGracePeriodSeconds %d does not fit the 30 s drain" % (name, grace))
        pod_ports[name] = (labels, ports)

    for svc in by_kind.get("Service", []):
        sel = svc["spec"].get("selector", {})
        targets = [(l, p) for l, p in pod_ports.values() if sel and sel.items() <= l.items()]
        if not targets:
            found.append("service %s: selects no pods" % svc["metadata"]["name"])
        for p in svc["spec"]["ports"]:
            for _, ports in targets:
                if p.get("targetPort", p["port"]) not in ports:
                    found.append("service %s: targetPort %s is no container port" % (svc["metadata"]["name"], p.get("targetPort")))

    for hpa in by_kind.get("HorizontalPodAutoscaler", []):
        ref = hpa["spec"]["scaleTargetRef"]
        if ref["kind"] != "Deployment" or ref["name"] not in pod_ports:
            found.append("hpa %s: scales %s %s, which is not defined" % (hpa["metadata"]["name"], ref["kind"], ref["name"]))
        if not any(m.get("resource", {}).get("name") == "cpu" for m in hpa["spec"].get("metrics", [])):
            found.append("hpa %s: no CPU metric" % hpa["metadata"]["name"])
    return found


class Deploy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manifests = load_manifests()
        with open(os.path.join(SOURCE, "Dockerfile"), encoding="utf-8") as f:
            cls.dockerfile = f.read()
        with open(os.path.join(SOURCE, "deploy", "entrypoint.sh"), encoding="utf-8") as f:
            cls.entrypoint = f.read()
        cls.routes = server_routes()

    def check(self, manifests=None, dockerfile=None, entrypoint=None):
        return problems(manifests or self.manifests, dockerfile or self.dockerfile, self.routes,
                        entrypoint or self.entrypoint)

    def test_committed_files_agree(self):
        self.assertIn("/healthcheck", self.routes)
        self.assertEqual(set(self.manifests), {"deployment.yaml", "service.yaml", "hpa.yaml", "models-pvc.yaml",
                                               "kustomization.yaml"})
        self.assertEqual(self.check(), [])

    def test_each_mistake_is_found(self):
        def container(m):
            return m["deployment.yaml"][0]["spec"]["template"]["spec"]["containers"][0]

        def pod(m):
            return m["deployment.yaml"][0]["spec"]["template"]["spec"]

        cases = [
            ("server port", lambda m: container(m)["args"].__setitem__(3, "5051"), "the server listens on 5051"),
            ("probe path", lambda m: container(m)["readinessProbe"]["httpGet"].__setitem__("path", "/health"),
             "does not serve"),
            ("probe port", lambda m: container(m)["livenessProbe"]["httpGet"].__setitem__("port", "web"), "asks port web"),
            ("target port", lambda m: m["service.yaml"][0]["spec"]["ports"][0].__setitem__("targetPort", 8080),
             "targetPort 8080"),
            ("selector", lambda m: m["service.yaml"][0]["spec"].__setitem__("selector", {"app": "x"}), "selects no pods"),
            ("mount", lambda m: container(m)["volumeMounts"][0].__setitem__("mountPath", "/data"), "/data is no path"),
            ("claim", lambda m: pod(m)["volumes"][0]["persistentVolumeClaim"].__setitem__("claimName", "x"),
             "undefined claim"),
            ("limits", lambda m: container(m)["resources"]["limits"].__setitem__("cpu", "2"), "one whole CPU"),
            ("threads", lambda m: container(m)["args"].extend(["--threads", "4"]), "one inference thread"),
            ("grace", lambda m: pod(m).__setitem__("terminationGracePeriodSeconds", 30), "30 s drain"),
            ("hpa", lambda m: m["hpa.yaml"][0]["spec"]["scaleTargetRef"].__setitem__("name", "other"),
             "Deployment other"),
            ("kustomization", lambda m: m["kustomization.yaml"][0]["resources"].pop(), "kustomization"),
        ]
        for what, spoil, message in cases:
            with self.subTest(what):
                m = copy.deepcopy(self.manifests)
                spoil(m)
                self.assertTrue(any(message in p for p in self.check(manifests=m)), self.check(manifests=m))
        docker_cases = [
            ("EXPOSE 5050", "EXPOSE 8080", "EXPOSE says [8080]"),
            ("/healthcheck || exit 1", "/health || exit 1", "HEALTHCHECK"),
            ("mkdir -p /models /export", "mkdir -p /export", "/models is no path"),
            ('"--port", "5050"', '"--port", "6000"', "CMD serves port 6000"),
        ]
        for old, new, message in docker_cases:
            with self.subTest(old):
                self.assertIn(old, self.dockerfile)
                found = self.check(dockerfile=self.dockerfile.replace(old, new))
                self.assertTrue(any(message in p for p in found), found)
        found = self.check(entrypoint=self.entrypoint.replace("/opt/tavrin/build", "/usr/bin"))
        self.assertTrue(any("programs' folder" in p for p in found), found)


if __name__ == "__main__":
    unittest.main()
