// The screen as the main frame hosts it: a configuration merged key by key
// into the one current when a change arrives, and a step that can be left
// and shown again.
import { act, render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useCallback, useState } from "react";
import { vi } from "vitest";
import { initialBackupConfig } from "../../lib/records";
import { installFakeDesk, type FakeDesk } from "../../testing/fakeDesk";
import type { BackupConfig } from "../../types/records";
import { BackupSettings } from "./BackupSettings";

export const DESKTOP = "/home/op/Desktop";

/** A fake shell with a desktop folder and a path join; tests override what they need. */
export function settingsDesk(): FakeDesk {
  return installFakeDesk()
    .on("plugin:path|resolve_directory", () => DESKTOP)
    .on("plugin:path|join", (args) => (args.paths as string[]).join("/"));
}

export function renderSettings(initial: Partial<BackupConfig> = {}, desk: FakeDesk = settingsDesk()) {
  let latest = { ...initialBackupConfig(), ...initial };
  let setShown!: (shown: boolean) => void;
  let merge!: (changes: Partial<BackupConfig>) => void;
  const changes: Partial<BackupConfig>[] = [];
  let problem: string | null = null;
  const onProblem = (reason: string | null) => {
    problem = reason;
  };

  function Host() {
    const [config, setConfig] = useState<BackupConfig>(latest);
    const [shown, show] = useState(true);
    setShown = show;
    const onChange = useCallback((change: Partial<BackupConfig>) => {
      changes.push(change);
      setConfig((current) => ({ ...current, ...change }));
    }, []);
    merge = onChange;
    latest = config;
    return shown ? <BackupSettings config={config} onChange={onChange} onProblem={onProblem} /> : null;
  }

  render(<Host />);
  // No pauses between keys: the tests run on fake timers and move them themselves.
  const user = userEvent.setup({ delay: null });
  return {
    desk,
    user,
    /** Every change the screen reported, in order. */
    changes,
    config: () => latest,
    /** Why the screen last said the backup cannot be started, or null. */
    problem: () => problem,
    options: () => latest.options,
    leave: () => act(() => setShown(false)),
    showAgain: () => act(() => setShown(true)),
    /** A change made elsewhere in the page. */
    mergeElsewhere: (change: Partial<BackupConfig>) => act(() => merge(change)),
  };
}

/** Lets answers and timers due within `ms` run. */
export function flush(ms = 0) {
  return act(() => vi.advanceTimersByTimeAsync(ms));
}
