/** 1 Control Center, 2 Connection Setup, 3 Data Preview, 4 Backup Settings. */
export type Step = 1 | 2 | 3 | 4;
